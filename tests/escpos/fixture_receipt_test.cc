// The client's own receipt rendered onto the encoder: the accented letters
// and the euro sign must reach the printer as code page bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "escpos/escpos_printer.h"
#include "receipt_layout/layout.h"

namespace tillport::escpos {
namespace {

using namespace std::string_literals;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TILLPORT_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(FixtureReceipt, AccentsAndEuroInCodePages) {
  const std::string receipt = read_fixture("client-receipt.xml");
  ASSERT_FALSE(receipt.empty());
  StringSink sink;
  EscposPrinter printer(sink);
  printer.begin_job();
  receipt_layout::Layout(receipt).format(printer);
  const std::string& out = sink.bytes();

  // No UTF-8 sequence reaches the printer.
  EXPECT_EQ(out.find("\xc3\xa9"), std::string::npos);
  EXPECT_EQ(out.find("\xe2\x82\xac"), std::string::npos);
  // PC437 from the first accent on, PC858 from the first euro sign on.
  EXPECT_NE(out.find("Caf\x1bt\x00\x82 du Port"s), std::string::npos);
  EXPECT_NE(out.find(std::string("P\x88"
                                 "cheurs")),
            std::string::npos);
  EXPECT_NE(out.find(std::string("compl\x8a"
                                 "te")),
            std::string::npos);
  EXPECT_EQ(count(out, "\x1bt"), 2u);
  EXPECT_NE(out.find("19.18 \x1bt\x13\xd5"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\xd5'), 4);
}

}  // namespace
}  // namespace tillport::escpos
