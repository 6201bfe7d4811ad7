// The compiled status code table holds every line of the standard's table
// it was made from, and looks codes up without their flag bits.
#include "opcua/status_codes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tillport::opcua {
namespace {

TEST(StatusCodes, TableHoldsEveryLineOfTheCsv) {
  std::ifstream csv(TILLPORT_SOURCE_DIR "/src/opcua/status_codes.csv");
  ASSERT_TRUE(csv);
  std::size_t lines = 0;
  std::string line;
  while (std::getline(csv, line)) {
    if (line.empty()) continue;
    ++lines;
    std::string name = line.substr(0, line.find(','));
    StatusCode code =
        static_cast<StatusCode>(std::stoul(line.substr(name.size() + 1), nullptr, 16));
    const StatusCodeEntry* entry = find_status_code(code);
    ASSERT_NE(entry, nullptr) << line;
    EXPECT_EQ(entry->name, name);
    std::string quoted = "\"" + std::string(entry->description) + "\"";
    EXPECT_TRUE(line.ends_with(quoted)) << line;
  }
  EXPECT_EQ(status_code_table().size(), lines);
}

TEST(StatusCodes, LooksUpWithoutFlagBits) {
  const StatusCodeEntry* entry = find_status_code(0x80340000u | 0x0400);  // with an info bit
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "BadNodeIdUnknown");
  EXPECT_EQ(entry->description,
            "The node id refers to a node that does not exist in the server address space.");
  EXPECT_EQ(find_status_code(0x8FFF0000u), nullptr);
  // A code the table names with its flag bits.
  EXPECT_EQ(find_status_code(0x00000480u)->name, "GoodWithOverflowBit");
  EXPECT_EQ(find_status_code(0x00000400u)->name, "Good");
}

TEST(StatusCodes, DescribeNamesCodeAndText) {
  EXPECT_EQ(describe_status(0x803B0000u),
            "BadNotWritable (0x803B0000): The access level does not allow writing to the Node.");
  EXPECT_EQ(describe_status(0x8FFF0000u), "status 0x8FFF0000");
}

}  // namespace
}  // namespace tillport::opcua
