// The built service's /metrics after a mixed load: the format as
// Prometheus's own checker reads it, and counters that match what was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "service_test.h"
#include "support/http_client.h"
#include "support/pty.h"

namespace tillport::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpClient;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the service with a known number of requests of each kind, then reads /metrics as text and
// compares single series with those numbers. The printer is a pseudo-terminal behind a removable
// link, so one receipt can succeed and the next fail within the same run. Receipts finish after
// their request is answered, so the test polls the metrics until the failure is counted before it
// checks the rest. A second test turns the route off in the config.
const fs::path kBinary = fs::path(TILLPORT_BINARY_DIR) / "tillportd";

class MetricsTest : public ServiceTest {
 protected:
  // server_extra lands inside [server], ahead of the next section header, so it must consist of
  // whole lines, each with its newline.
  void write_config(const std::string& server_extra, const std::string& printer_device) {
    std::ofstream(dir_ / "config.ini")
        << "[server]\nport = " << port_ << "\nhost = 127.0.0.1\ncors_origins = *\n"
        << server_extra
        << "\n[localization]\nlocale =\n\n[application]\ndrivers = escpos_driver,odoo8\n"
           "print_status_start = false\n\n[escpos_driver]\ndevice_type = serial\n"
           "serial_device_name = "
        << printer_device
        << "\nserial_baudrate = 115200\nserial_bytesize = 8\nserial_timeout = 2\n"
           // A job that finds the printer gone fails at once rather than wait.
           "retry_window = 0\n";
  }

  // The value of the one series `series` (its name and labels as written).
  static double value_of(const std::string& text, const std::string& series) {
    // The leading newline and trailing space make the match cover a whole series name with its
    // labels, not a part of a longer one. No series here can be negative, so -1 for a missing one
    // fails every comparison made below.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips the newline and the space: in "\nx 5" the match is at 0, the name is 1 long, and
    // the number starts at 3. stod stops at the line's end.
    return std::stod(text.substr(at + series.size() + 2));
  }
};

// The text goes unescaped into XML inside a JSON string, so it must hold no quotes, backslashes,
// angle brackets or ampersands.
std::string receipt_request(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"call","params":{"receipt":"<receipt><div>)" + text +
         R"(</div></receipt>"}})";
}

TEST_F(MetricsTest, CountersMatchAMixedLoadAndPassPrometheusChecks) {
  test::Pty printer;
  // The service is given the link's path, not the terminal's own, so removing the link takes the
  // device away while the pseudo-terminal stays open here.
  test::DeviceLink link("ttyS7");
  link.point_to(printer.slave_path());
  write_config("", link.path());
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();

  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(port_));
  const test_support::HttpHeaders json = {{"Content-Type", "application/json"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.request("POST", "/hw_proxy/handshake", R"({"params":{}})", json).status, 200);
  }
  // Four different paths, one of them under /hw_proxy, must be counted together as 4 under the
  // single route "unknown".
  for (const char* path : {"/made-up/1", "/made-up/2", "/x.php", "/hw_proxy/nothing"}) {
    EXPECT_EQ(client.request("GET", path).status, 404);
  }
  // A cross-site image is refused before anything runs.
  EXPECT_EQ(client
                .request("GET", "/hw_proxy/open_cashbox", "",
                         {{"Sec-Fetch-Site", "cross-site"},
                          {"Sec-Fetch-Mode", "no-cors"},
                          {"Sec-Fetch-Dest", "image"}})
                .status,
            403);
  // One receipt printed, then the printer unplugged: the next one fails.
  EXPECT_EQ(
      client.request("POST", "/hw_proxy/print_xml_receipt", receipt_request("one"), json).status,
      200);
  EXPECT_THAT(
      printer.read_until([](std::string_view got) { return got.find("one") != got.npos; }, 10s),
      HasSubstr("one"));
  // The job ends with the cut, after its text: let it finish first.
  std::this_thread::sleep_for(500ms);
  link.remove();
  // Still 200, although this job will fail: the answer does not wait for the printer, and the
  // outcome shows up only in the metrics.
  EXPECT_EQ(
      client.request("POST", "/hw_proxy/print_xml_receipt", receipt_request("two"), json).status,
      200);

  std::string text;
  // Up to 100 rounds with 100 ms between them, about 10 seconds besides the requests. If the
  // failure is never counted, the last scrape stays in text and the checks below report it.
  for (int tries = 0; tries < 100; ++tries) {
    text = client.request("GET", "/metrics").body;
    if (value_of(
            text,
            R"(tillport_driver_tasks_total{driver="escpos",task="receipt",outcome="failed"})") ==
        1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(
      value_of(
          text,
          R"(tillport_http_requests_total{route="/hw_proxy/handshake",method="POST",code="200"})"),
      5);
  EXPECT_EQ(
      value_of(text, R"(tillport_http_requests_total{route="unknown",method="GET",code="404"})"),
      4);
  EXPECT_EQ(
      value_of(text,
               R"(tillport_http_request_duration_seconds_count{route="/hw_proxy/handshake"})"),
      5);
  EXPECT_EQ(
      value_of(text,
               R"(tillport_http_cross_site_refusals_total{reason="cross-site no-cors request"})"),
      1);
  EXPECT_EQ(
      value_of(text,
               R"(tillport_driver_tasks_total{driver="escpos",task="receipt",outcome="done"})"),
      1);
  EXPECT_EQ(
      value_of(text,
               R"(tillport_driver_tasks_total{driver="escpos",task="receipt",outcome="failed"})"),
      1);
  // The receipt's text "one" is 3 bytes by itself, so more than 3 means that printer commands were
  // counted too.
  EXPECT_GT(value_of(text, R"(tillport_printer_sent_bytes_total{printer="escpos"})"), 3);
  EXPECT_EQ(value_of(text, R"(tillport_device_status{driver="escpos",status="disconnected"})"), 1);
  EXPECT_GT(value_of(text, "tillport_process_resident_memory_bytes"), 1e6);
  EXPECT_GT(value_of(text, "tillport_process_threads"), 1);
  // The client making this very request holds at least one connection open.
  EXPECT_GE(value_of(text, "tillport_http_open_connections"), 1);
  // Paths no route takes made no series of their own.
  EXPECT_THAT(text, Not(HasSubstr("made-up")));
  EXPECT_THAT(text, Not(HasSubstr("x.php")));
  EXPECT_THAT(text, HasSubstr("# TYPE tillport_http_request_duration_seconds histogram\n"));

  const fs::path scraped = dir_ / "metrics.txt";
  std::ofstream(scraped) << text;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    // Skipped only at this point, after the counters have been checked, so a machine without
    // promtool loses just the format check.
    GTEST_SKIP() << "promtool (Debian's prometheus) is missing: the format was not checked";
  }
  const std::string command = "promtool check metrics < " + scraped.string() + " > " +
                              (dir_ / "promtool.txt").string() + " 2>&1";
  std::ifstream report;
  const int status = std::system(command.c_str());
  // Opened after the command has run, since the shell creates the file when it starts promtool.
  report.open(dir_ / "promtool.txt");
  const std::string said((std::istreambuf_iterator<char>(report)),
                         std::istreambuf_iterator<char>());
  // promtool exits non-zero when it finds a problem; its report and the whole scrape are printed
  // to locate it.
  EXPECT_EQ(status, 0) << said << "\n" << text;
}

// With the route switched off the service must still start and listen, here also with a printer
// path that leads to no real device.
TEST_F(MetricsTest, MetricsOffAnswers404) {
  write_config("metrics = false\n", "/dev/null-printer");
  ServiceProcess service(kBinary, dir_);
  ASSERT_TRUE(service.wait_listening(port_, 20s)) << service.err();
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(port_));
  EXPECT_EQ(client.request("GET", "/metrics").status, 404);
}

}  // namespace
}  // namespace tillport::testing
