// Further receipt printers ([escpos_driver:NAME]) on their own ports, in
// the one process: each with its own worker and queue, each port answering
// for its printer alone, and what stops start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_descriptor.h"
#include "service_test.h"
#include "support/http_client.h"
#include "support/pty.h"

namespace tillport::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpClient;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const fs::path kBinary = fs::path(TILLPORT_BINARY_DIR) / "tillportd";
const test_support::HttpHeaders kJson = {{"Content-Type", "application/json"}};

class PrinterPortsTest : public ServiceTest {
 protected:
  // The base SetUp has to run first, because another_free_port() draws ports until it gets one
  // that differs from port_, which the base picks.
  void SetUp() override {
    ServiceTest::SetUp();
    kitchen_port_ = another_free_port();
  }

  // Gives the device lines alone, with no section header and no port. The caller puts the header
  // in front and may append a port line, which then falls in the same section.
  static std::string serial_printer(const std::string& device) {
    return "device_type = serial\nserial_device_name = " + device +
           "\nserial_baudrate = 115200\nserial_bytesize = 8\nserial_timeout = 30\n";
  }
  void write_config(const std::string& printers) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child process is started. Opening it truncates, so a loop can write one configuration
    // after another. The printers come last because each brings its own section header.
    std::ofstream(dir_ / "config.ini")
        << "[server]\nport = " << port_ << "\nhost = 127.0.0.1\ncors_origins = *\n"
        << "\n[localization]\nlocale =\n\n[application]\ndrivers = escpos_driver,odoo8\n"
           "print_status_start = false\n\n"
        << printers;
  }

  int kitchen_port_ = 0;
};

// The text goes into the receipt's XML as it stands, so it must hold no markup characters; dump()
// does the escaping that JSON needs.
std::string receipt(const std::string& text) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "call"},
              {"id", 1},
              {"params", {{"receipt", "<receipt><div>" + text + "</div></receipt>"}}}}
      .dump();
}

// A wrong status is recorded without ending the test, and the body is parsed all the same. A reply
// with no result gives a null value, on which the callers' contains() checks fail.
Json status_of(HttpClient& client) {
  const auto reply = client.request("POST", "/hw_proxy/status_json", R"({"params":{}})", kJson);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Json::parse(reply.body)["result"];
}

TEST_F(PrinterPortsTest, AJammedKitchenPrinterDelaysNoReceiptAtTheCounter) {
  test::Pty counter;
  test::Pty kitchen;  // never read: it stops taking bytes once its buffer is full
  write_config("[escpos_driver]\n" + serial_printer(counter.slave_path()) +
               "\n[escpos_driver:kitchen]\n" + serial_printer(kitchen.slave_path()) +
               "port = " + std::to_string(kitchen_port_) + "\n");
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(kitchen_port_, 20s)) << service.err();
  // The line on standard error may come after the socket accepts, so says() polls for it instead
  // of looking once.
  EXPECT_TRUE(says(service, "the printer kitchen listening on http://127.0.0.1:" +
                                std::to_string(kitchen_port_)))
      << service.err();

  HttpClient at_kitchen("127.0.0.1", static_cast<std::uint16_t>(kitchen_port_));
  EXPECT_EQ(at_kitchen.request("GET", "/hw_proxy/hello").body, "ping");
  // Far more than a terminal's buffer: the kitchen's worker is stuck
  // writing it.
  EXPECT_EQ(
      at_kitchen
          .request("POST", "/hw_proxy/print_xml_receipt", receipt(std::string(400000, 'K')), kJson)
          .status,
      200);
  // The kitchen's port answers for the kitchen alone, under both names.
  const Json kitchen_status = status_of(at_kitchen);
  EXPECT_EQ(kitchen_status.size(), 2u) << kitchen_status;
  EXPECT_TRUE(kitchen_status.contains("escpos") && kitchen_status.contains("printer"));

  HttpClient at_counter("127.0.0.1", static_cast<std::uint16_t>(port_));
  // The clock starts before the first post, so the limit below covers both taking the receipts in
  // and printing them.
  const auto started = std::chrono::steady_clock::now();
  for (const char* text : {"first", "second", "third"}) {
    EXPECT_EQ(
        at_counter.request("POST", "/hw_proxy/print_xml_receipt", receipt(text), kJson).status,
        200);
  }
  // Reading may take up to 15 s although only 10 s are allowed, so a slow run still collects its
  // text and fails on the time check.
  const std::string printed = counter.read_until(
      [](std::string_view got) { return got.find("third") != std::string_view::npos; }, 15s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto first = printed.find("first"), second = printed.find("second"),
             third = printed.find("third");
  // Only the third needs a check of its own. A missing first or second gives npos, the largest
  // value, and fails the comparisons below, while a missing third would let "second < third" pass.
  ASSERT_NE(third, std::string::npos) << "the counter's receipts did not all print";
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // The main port lists every printer.
  const Json all = status_of(at_counter);
  // The printer without a name keeps the plain key and the further one gets its name as a suffix,
  // though on its own port it answered to the plain key.
  EXPECT_TRUE(all.contains("escpos") && all.contains("printer") && all.contains("escpos:kitchen"))
      << all;
  EXPECT_NE(all["escpos"]["status"], "error") << all;
  const auto page = at_counter.request("GET", "/status.html");
  EXPECT_THAT(page.body, HasSubstr("Receipt printer (kitchen)"));
  // The kitchen's receipt is still on its way out: nothing from it reached
  // the counter.
  EXPECT_EQ(printed.find('K'), std::string::npos);
}

TEST_F(PrinterPortsTest, PortsThatCannotBeHadStopStartUpNamingThePrinter) {
  // A port some other program holds.
  platform::FileDescriptor holder(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays 0 from the initialisation, so bind() lets the system choose a free one, and
  // getsockname() reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening, and not just binding, keeps the port taken. The holder is declared outside the
  // loop, so this lasts through every case.
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int held = ntohs(address.sin_port);

  const std::string printer = "device_type = preview\n";
  struct Case {
    const char* what;
    std::string sections;
    std::string says;
  };
  // Where two sections clash, the message names the later one as the newcomer: bar already has the
  // port when kitchen asks for it.
  const std::vector<Case> cases = {
      {"no port", "[escpos_driver:bar]\n" + printer, "[escpos_driver:bar] has no port"},
      {"the service's own port",
       "[escpos_driver:bar]\n" + printer + "port = " + std::to_string(port_) + "\n",
       "the printer bar would share it with the service's port"},
      {"two printers on one port",
       "[escpos_driver:bar]\n" + printer + "port = " + std::to_string(kitchen_port_) +
           "\n[escpos_driver:kitchen]\n" + printer + "port = " + std::to_string(kitchen_port_) +
           "\n",
       "the printer kitchen would share it with the printer bar"},
      {"a port another program holds",
       "[escpos_driver:bar]\n" + printer + "port = " + std::to_string(held) + "\n",
       "for the printer bar"},
      {"a name with a blank", "[escpos_driver:the bar]\n" + printer + "port = 1\n",
       "letters, digits, _ and - only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first section is the same plain printer in each case, so what stops start-up lies in the
    // sections added after it.
    write_config("[escpos_driver]\n" + printer + "\n" + c.sections);
    ServiceProcess service(kBinary, dir_);
    const auto status = service.wait_exit(20s);
    // No value means the service was still running after 20 s, having accepted the setting. The
    // assertion also guards the dereference below.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    // Both streams are searched, so the test does not depend on which one carries the message.
    EXPECT_THAT(service.err() + service.out(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace tillport::testing
