// The receipt printer on the network, end to end: HTTP request in, bytes
// out on a printer played on loopback; printers that refuse, stall, hang
// up, or answer their status online, offline or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

#include "escpos_test_support.h"
#include "plugins/status_collection.h"
#include "support/fixtures.h"
#include "support/tcp_printer.h"
#include "support/temp_dir.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using test::TcpPrinter;
using Behaviour = TcpPrinter::Behaviour;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::string fixture_receipt() { return test_support::read_fixture("client-receipt.xml"); }

std::string network_ini(std::uint16_t port, const std::string& extra = "") {
  return "[escpos_driver]\ndevice_type = network\nnetwork_host = 127.0.0.1\nnetwork_port = " +
         std::to_string(port) + "\n" + extra + "[server]\nport = 8069\n";
}

// An image receipt far larger than the socket buffers between the service
// and the printer: a printer that stops reading stops it.
const std::string& big_image() {
  static const std::string image = base64(bmp_image(512, 1600));
  return image;
}

std::string image_job(const std::string& image) { return encode_image_job(image); }

TEST(NetworkPrinter, FixtureReceiptArrivesByteExact) {
  TcpPrinter printer;
  Service service(network_ini(printer.port()), Facilities::system());
  const std::string receipt = fixture_receipt();
  ASSERT_FALSE(receipt.empty());
  EXPECT_EQ(service.print_receipt(receipt).body, kTrue);
  // The status query is a connection of its own. Asked while the worker
  // is still finishing the job, it is answered from the running job with
  // no query: ask until one reaches the printer.
  ASSERT_TRUE(printer.wait_closed(1, 10s));
  ASSERT_TRUE(wait_until([&] {
    EXPECT_EQ(service.status(), status_json("connected", {}));
    return printer.wait_closed(2, 100ms);
  }));
  const auto connections = printer.connections();
  EXPECT_TRUE(connections.at(0) == encode_job(receipt)) << "the bytes differ from the encoder's";
  EXPECT_EQ(connections.at(1), "\x10\x04\x01");
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
}

TEST(NetworkPrinter, RefusedConnectionFailsTheJobAndShowsDisconnected) {
  Service service(network_ini(TcpPrinter::refusing_port(), "retry_window = 0\n"),
                  Facilities::system());
  EXPECT_EQ(service.status(), status_json("disconnected", {}));
  service.print_receipt("<receipt><p>Lost</p></receipt>");
  ASSERT_TRUE(service.wait_for_error(2));
  EXPECT_THAT(service.driver()->recorded_status().messages.front(),
              HasSubstr("No connection to the network printer 127.0.0.1:"));
}

// A printer whose connect hangs: while the job waits on it, status says
// the printer is being connected, at once, instead of waiting for the
// connect or calling it gone.
TEST(NetworkPrinter, StatusWhileTheJobConnectsIsConnecting) {
  test::BlackHole hole;
  Service service(network_ini(hole.port(), "network_timeout = 3\n"), Facilities::system());
  service.print_receipt("<receipt><p>Waits for the connect</p></receipt>");
  std::this_thread::sleep_for(300ms);
  const auto asked = Clock::now();
  EXPECT_EQ(service.status(), status_json("connecting", {ESCPOSDriver::kOpening}));
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_TRUE(service.wait_for_error(1, 20s));
}

// The slowest of `count` calls of `ask` started together, and their
// answers.
template <typename Ask>
std::pair<Clock::duration, std::vector<http::Json>> together(int count, Ask ask) {
  std::vector<http::Json> answers(static_cast<std::size_t>(count));
  std::vector<Clock::duration> took(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const auto start = Clock::now();
      answers[static_cast<std::size_t>(i)] = ask();
      took[static_cast<std::size_t>(i)] = Clock::now() - start;
    });
  }
  for (auto& thread : threads) thread.join();
  return {*std::max_element(took.begin(), took.end()), answers};
}

// Eight status queries at once against a printer whose connect hangs for
// its 3 s: one of them waits on the connect and the others share what it
// found, so none takes much more than the one connect (one after another
// they took 3, 6 ... 24 s). Through status_json the request's own deadline
// answers first.
TEST(NetworkPrinter, ConcurrentStatusesShareOneConnect) {
  test::BlackHole hole;
  Service service(network_ini(hole.port(), "network_timeout = 3\n"), Facilities::system());
  ESCPOSDriver& driver = *service.driver();

  auto [slowest, answers] =
      together(8, [&] { return driver.get_status(http::Json::object()).to_json(); });
  EXPECT_GE(slowest, 2900ms);
  EXPECT_LT(slowest, 6s);
  for (const auto& answer : answers) EXPECT_EQ(answer, status_json("disconnected", {}));

  std::tie(slowest, answers) = together(8, [&] { return service.status(); });
  EXPECT_LT(slowest, StatusCollection::kDeadline + 3s);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, status_json("disconnected",
                                  {StatusCollection::late_message(StatusCollection::kDeadline)}));
  }
}

struct FailureCase {
  const char* name;
  Behaviour first;
  // The least the failure may take: the stall time-out, or nothing.
  std::chrono::milliseconds at_least;
  const char* message;
  // The action's answer: false for a job that fails within the action's
  // wait, true for one still running then.
  std::string_view answer;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class NetworkPrinterFailure : public ::testing::TestWithParam<FailureCase> {};

// The job fails, is recorded, and the next job connects again and prints
// whole.
TEST_P(NetworkPrinterFailure, NextJobReconnects) {
  const FailureCase& c = GetParam();
  TcpPrinter printer({.behaviours = {c.first, Behaviour::print},
                      .status = TcpPrinter::kSilent,
                      .close_after_bytes = 1000});
  // The image's base64 is a few megabytes.
  Service service(network_ini(printer.port()), Facilities::system(), 16u << 20);
  const auto start = Clock::now();
  EXPECT_EQ(service.printer_action({{"action", "print_receipt"}, {"receipt", big_image()}}).body,
            c.answer);
  // Rendering the large image takes a while in a sanitizer build on a busy
  // machine: the upper bound only catches a job that never gives up.
  ASSERT_TRUE(service.wait_for_error(1, 120s)) << "the job did not fail";
  const auto took = Clock::now() - start;
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.at_least + 100s);
  EXPECT_THAT(service.driver()->recorded_status().messages.back(), HasSubstr(c.message));

  const std::string next = "<receipt><p>Next receipt</p></receipt>";
  service.print_receipt(next);
  ASSERT_TRUE(printer.wait_closed(2, 20s));
  EXPECT_TRUE(printer.connections().at(1) == encode_job(next));
  EXPECT_LT(printer.connections().at(0).size(), image_job(big_image()).size());
}

INSTANTIATE_TEST_SUITE_P(Printers, NetworkPrinterFailure,
                         ::testing::Values(FailureCase{"StopsReading", Behaviour::never_read, 10s,
                                                       "took no data for 10 s", kTrue},
                                           FailureCase{"HangsUpMidJob", Behaviour::close_after, 0s,
                                                       "network printer", kFalse}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

struct StatusCase {
  const char* name;
  int answer;
  const char* status;
  std::vector<std::string> messages;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class NetworkPrinterStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(NetworkPrinterStatus, FromTheStatusQuery) {
  const StatusCase& c = GetParam();
  TcpPrinter printer({.status = c.answer});
  Service service(network_ini(printer.port()), Facilities::system());
  EXPECT_EQ(service.status(), status_json(c.status, c.messages));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NetworkPrinterStatus,
    ::testing::Values(StatusCase{"Online", TcpPrinter::kOnline, "connected", {}},
                      StatusCase{"Offline", TcpPrinter::kOffline, "connecting", {}},
                      StatusCase{"NoAnswer",
                                 TcpPrinter::kSilent,
                                 "connected",
                                 {"Status not available: the printer did not answer the status "
                                  "request within 1 s"}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(NetworkPrinter, ConfigurationMistakesStopStartup) {
  struct Case {
    const char* ini;
    const char* message;
  };
  const Case cases[] = {
      {"[escpos_driver]\ndevice_type = network\n", "network_host"},
      {"[escpos_driver]\ndevice_type = network\nnetwork_host =\n", "network_host"},
      {"[escpos_driver]\ndevice_type = network\nnetwork_host = p\nnetwork_port = 70000\n",
       "network_port"},
      {"[escpos_driver]\ndevice_type = network\nnetwork_host = p\nnetwork_timeout = 0\n",
       "network_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    try {
      Service service(c.ini, Facilities::system());
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace tillport::plugins
