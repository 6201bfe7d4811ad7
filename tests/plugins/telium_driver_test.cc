// The payment terminal plugin end to end: HTTP requests in, protocol E+ on
// a pseudo-terminal that plays the terminal, JSON-RPC replies and pages
// out.
#include "plugins/telium_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/config.h"
#include "core/http_app.h"
#include "core/logging.h"
#include "plugins/loader.h"
#include "plugins/plugin.h"
#include "support/debug_logging.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/terminal_simulator.h"
#include "support/wait.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using test::kAck;
using test::kEnq;
using test::kEot;
using test::kWorkedFrame;

// The complete body: pay() sends an id, yet none comes back, and the comparison is byte for byte.
constexpr std::string_view kTrue = R"({"jsonrpc":"2.0","result":true})";
constexpr std::string_view kFalse = R"({"jsonrpc":"2.0","result":false})";
const std::string kCardEur = R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "EUR"})";
// What the terminal receives in a full exchange: ENQ, the payment frame, EOT, and then two ACKs
// during the terminal's own answer. A terminal that offers no answer receives kAfterEot, without
// them.
const std::string kFullWire = kEnq + kWorkedFrame + std::string{kEot, kAck, kAck};
const std::string kAfterEot = kEnq + kWorkedFrame + std::string{kEot};

// Derives a frame from the worked one: eight amount characters from offset 3, the mode at offset
// 12 and the check byte at the end. The amount must be exactly eight characters long, or
// everything after it shifts.
std::string frame_for(const std::string& amount, char mode) {
  std::string frame = kWorkedFrame;
  frame.replace(3, 8, amount);
  frame[12] = mode;
  // Computed last, since the XOR over the 35 bytes from offset 1 covers both the amount and the
  // mode just written.
  frame.back() = test::xor_of(frame.substr(1, 35));
  return frame;
}

using test_support::DebugLogging;
using test_support::wait_until;

// The plugins telium_driver and odoo8 on a loopback port, the terminal on a
// pseudo-terminal behind a port list the test controls.
class Service {
 public:
  // Without a device name the configuration points at the pseudo-terminal, which the port list
  // also shows. A test passes another name to configure a terminal that is not there.
  explicit Service(test::TerminalBehaviour behaviour = {},
                   std::optional<std::string> device_name = std::nullopt)
      : ports_({{pty_.slave_path(), "Telium test terminal"}}),
        terminal_(pty_, std::move(behaviour)),
        config_(Config::parse("[application]\ndrivers = telium_driver,odoo8\n"
                              "[telium_driver]\ndevice_name = " +
                              device_name.value_or(pty_.slave_path()) + "\ndevice_rate = 9600\n")) {
    Facilities facilities = Facilities::system();
    facilities.serial = &ports_;
    facilities.templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
    PluginContext context{config_, app_, drivers_, facilities};
    load_plugins(context);
    // Started after the plugins are loaded, so the routes are in place before a request can
    // arrive.
    server_ = std::make_unique<test_support::RunningServer>(app_);
  }
  // The server goes first, so that no request is still running while the drivers, the application
  // and the simulated terminal are destroyed.
  ~Service() { server_.reset(); }

  // The reference cast throws std::bad_cast if another type is registered as "telium", so a wrong
  // registration fails the test instead of being used.
  TeliumDriver& driver() const { return dynamic_cast<TeliumDriver&>(*drivers_.find("telium")); }
  test::TerminalSimulator& terminal() { return terminal_; }
  test::ListedSerialPorts& ports() { return ports_; }

  test_support::HttpReply request(std::string_view method, std::string_view target,
                                  std::string_view body = {},
                                  std::string_view content_type = "application/json") {
    test_support::HttpHeaders headers;
    // An empty content type sends no such header at all, rather than an empty one.
    if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
    return test_support::http_request("127.0.0.1", server_->port(), method, target, body, headers);
  }

  test_support::HttpReply pay(const std::string& payment_info, std::string_view method = "POST") {
    // payment_info travels as a text that itself holds JSON, so it is encoded twice: once by the
    // caller and once by dump() here.
    const http::Json body = {{"jsonrpc", "2.0"},
                             {"method", "call"},
                             {"id", 7},
                             {"params", {{"payment_info", payment_info}}}};
    return request(method, "/hw_proxy/payment_terminal_transaction_start", body.dump());
  }

  // Form and query are kept apart so that a test can give the same field in both and see which one
  // counts.
  test_support::HttpReply test_page(std::string_view form, std::string_view query = {}) {
    std::string target = "/telium_status.html";
    if (!query.empty()) target += "?" + std::string(query);
    return request("POST", target, form, "application/x-www-form-urlencoded");
  }

  // What the terminal received, once it has `size` bytes or after a
  // generous wait.
  std::string wire(std::size_t size) {
    // At least `size` bytes are awaited, but everything received so far is returned, so surplus
    // bytes show up in a comparison. The received bytes add up over a test, so callers pass the
    // running total, not the length of one exchange.
    terminal_.wait_until([&](std::string_view got) { return got.size() >= size; }, 10s);
    return terminal_.received();
  }

 private:
  // The pseudo-terminal comes first because the port list, the simulator and the configuration are
  // initialised from it, in the order of declaration.
  test::Pty pty_;
  test::ListedSerialPorts ports_;
  test::TerminalSimulator terminal_;
  Config config_;
  http::App app_;
  DriverRegistry drivers_;
  std::unique_ptr<test_support::RunningServer> server_;
};

TEST(TeliumConfiguration, SectionToDriverMap) {
  using Map = payment_terminal::ConfigurationMap;
  struct Case {
    const char* name;
    std::string ini;
    Map map;
    std::string error;  // part of the failure's text; empty: no failure
  };
  // An empty name or a rate of 0 puts no entry in the map, which leaves the driver's default in
  // force. An empty rate is different: it is no number and fails like "fast".
  const std::vector<Case> cases = {
      {"both_set",
       "[telium_driver]\ndevice_name = /dev/ttyACM1\ndevice_rate = 19200\n",
       {{"telium_terminal_device_name", "/dev/ttyACM1"}, {"telium_terminal_device_rate", "19200"}},
       ""},
      {"empty_name_and_zero_rate_leave_the_defaults",
       "[telium_driver]\ndevice_name =\ndevice_rate = 0\n",
       {},
       ""},
      {"auto_is_handed_on",
       "[telium_driver]\ndevice_name = auto\ndevice_rate = 9600\n",
       {{"telium_terminal_device_name", "auto"}, {"telium_terminal_device_rate", "9600"}},
       ""},
      {"no_section", "[other]\nx = 1\n", {}, "[telium_driver]"},
      {"no_device_name", "[telium_driver]\ndevice_rate = 9600\n", {}, "device_name"},
      {"no_device_rate", "[telium_driver]\ndevice_name = /dev/ttyACM0\n", {}, "device_rate"},
      {"rate_not_a_number", "[telium_driver]\ndevice_name =\ndevice_rate = fast\n", {}, "'fast'"},
      {"empty_rate", "[telium_driver]\ndevice_name =\ndevice_rate =\n", {}, "device_rate"},
      {"negative_rate", "[telium_driver]\ndevice_name =\ndevice_rate = -9600\n", {}, "-9600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = Config::parse(c.ini);
    if (c.error.empty()) {
      EXPECT_EQ(telium_configuration_map(config), c.map);
    } else {
      try {
        telium_configuration_map(config);
        // Without this line a bad section that is silently accepted would pass. An exception other
        // than ConfigError is not caught here and fails the test as well.
        ADD_FAILURE() << "no failure";
      } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    }
  }
}

TEST(TeliumDriverPlugin, PaymentInfoFromPriceHasSortedKeysAndEuros) {
  // The text is compared, not the parsed value, so the order of the keys counts. The second check
  // fixes that a zero amount is written 0.0 and not 0.
  EXPECT_EQ(TeliumDriver::get_payment_info_from_price(12.5, "card").dump(),
            R"({"amount":12.5,"currency_iso":"EUR","payment_mode":"card"})");
  EXPECT_EQ(TeliumDriver::get_payment_info_from_price(0.0, "check").dump(),
            R"({"amount":0.0,"currency_iso":"EUR","payment_mode":"check"})");
}

TEST(TeliumDriverPlugin, JsonRoutePaysAndAnswersTheOutcomeForEveryMethod) {
  Service service;
  std::string expected;
  // All three methods use one service, so `expected` grows by a full exchange per round and a
  // duplicate or missing one shows up at once.
  for (const char* method : {"POST", "GET", "PUT"}) {
    SCOPED_TRACE(method);
    const auto reply = service.pay(kCardEur, method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kTrue);
    expected += kFullWire;
    EXPECT_EQ(service.wire(expected.size()), expected);
  }
  EXPECT_FALSE(service.driver().worker_started()) << "the JSON route never queues";
}

// The client's mistakes are answered 400 with the reason, and logged as no
// failure of the service; nothing reaches the terminal.
TEST(TeliumDriverPlugin, MalformedJsonRequestsFailBeforeTheTerminal) {
  DebugLogging debug;
  logging::Capture log;
  Service service;
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  // The rows go inwards: the outer body, params, the type of payment_info, then the text inside
  // it. "{" is no JSON at all, and its empty reason matches whatever the reply says.
  const std::vector<Case> cases = {
      {"no_params", R"({"jsonrpc": "2.0"})", "The JSON body has no params"},
      {"params_not_an_object", R"({"params": "x"})", "params is not an object"},
      {"no_payment_info", R"({"params": {}})", "The request has no 'payment_info'"},
      {"payment_info_not_text", R"({"params": {"payment_info": {"amount": 1}}})",
       "payment_info must be a text"},
      {"payment_info_a_list", R"({"params": {"payment_info": "[1, 2]"}})",
       "payment_info_dict should be a dict"},
      {"payment_info_not_json", R"({"params": {"payment_info": "amount=1"}})",
       "payment_info is not JSON"},
      {"payment_info_nested_deep",
       R"({"params": {"payment_info": ")" + std::string(100, '[') + std::string(100, ']') + "\"}}",
       "payment_info_dict is nested too deep"},
      {"body_not_json", "{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply =
        service.request("POST", "/hw_proxy/payment_terminal_transaction_start", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body, HasSubstr(c.reason));
  }
  // The port was not even opened, so a malformed request cannot disturb the terminal.
  EXPECT_EQ(service.ports().opens(), 0);
  EXPECT_EQ(service.terminal().received(), "");
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("uncaught failure")));
  // The service goes on: the next payment works.
  EXPECT_EQ(service.pay(kCardEur).body, kTrue);
}

TEST(TeliumDriverPlugin, JsonRouteWithoutTheTerminalIsFalse) {
  // The configured name is not in the port list, so the payment fails before the protocol starts.
  // The 2-second limit lies well under the 4 seconds or so that a silent terminal costs.
  Service service({}, "/dev/tillport-no-such-terminal");
  const auto start = Clock::now();
  const auto reply = service.pay(kCardEur);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kFalse);
  EXPECT_LT(Clock::now() - start, 2s);  // nothing to wait for
}

// The request is held for the whole exchange, with the protocol's real
// waits; the two cases are independent and run side by side.
TEST(TeliumDriverPlugin, JsonRouteWaitsForTheWholeExchange) {
  struct Case {
    const char* name;
    test::TerminalBehaviour behaviour;
    std::string_view body;
    // Set just below the nominal wait, 3900 ms for 3 s + 1 s and 2900 ms for 3 s, to allow for
    // timer tolerance. The upper bounds are wide so that a loaded machine does not fail the test.
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
    std::string wire;
    test_support::HttpReply reply{};
    Clock::duration took{};
  };
  test::TerminalBehaviour silent;
  silent.enq_reply = "";
  test::TerminalBehaviour no_answer;
  no_answer.offer_answer = false;
  // The results differ although both terminals fall silent: false when the ENQ is never
  // acknowledged, true once the payment frame was acknowledged, even if no answer follows.
  std::vector<Case> cases = {
      // One attempt: a 3-second wait and a 1-second pause.
      {"silent_terminal", silent, kFalse, 3900ms, 9000ms, std::string{kEnq, kEot}},
      // Acknowledged, then 3 s waiting for an answer that does not come.
      {"acknowledged_then_silent", no_answer, kTrue, 2900ms, 8000ms, kAfterEot},
  };
  // Held by pointer because a Service can be neither copied nor moved. Each case has its own
  // terminal, so the waits do not add up.
  std::vector<std::unique_ptr<Service>> services;
  for (const auto& c : cases) services.push_back(std::make_unique<Service>(c.behaviour));
  {
    // The threads are joined where this block ends, so the replies and times are complete before
    // they are read below.
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The index is captured by value, since the loop goes on changing its own. Each thread
      // writes to its own case and the vector is not resized meanwhile, so no lock is needed.
      clients.emplace_back([&, i] {
        const auto start = Clock::now();
        cases[i].reply = services[i]->pay(kCardEur);
        cases[i].took = Clock::now() - start;
      });
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].reply.body, cases[i].body);
    EXPECT_GE(cases[i].took, cases[i].at_least);
    EXPECT_LE(cases[i].took, cases[i].at_most);
    EXPECT_EQ(services[i]->terminal().received(), cases[i].wire);
  }
}

TEST(TeliumDriverPlugin, TestPageQueuesThePaymentAndAnswersAtOnce) {
  DebugLogging debug;
  logging::Capture log;
  Service service;
  struct Case {
    const char* name;
    std::string form;
    std::string query;
    std::string frame;
  };
  // A missing or empty price is sent as zero. In the last row the plus sign decodes to a blank,
  // which is tolerated, 0.125 becomes 12 cents ("00000012"), and the mode in the query wins over
  // the one in the form.
  const std::vector<Case> cases = {
      {"card", "price=12.5&payment_mode=card", "", kWorkedFrame},
      {"no_price", "payment_mode=card", "", frame_for("00000000", '1')},
      {"empty_price", "price=&payment_mode=check", "", frame_for("00000000", 'C')},
      {"mode_in_the_query_first", "price=+0.125&payment_mode=card", "payment_mode=check",
       frame_for("00000012", 'C')},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = service.test_page(c.form, c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.header("Content-Type"), ::testing::StartsWith("text/html"));
    EXPECT_THAT(reply.body, HasSubstr("<form method=\"post\""));
    expected += kEnq + c.frame + std::string{kEot, kAck, kAck};
    // The page answers before the payment is done, so the outcome is read from the wire. Waiting
    // for the whole exchange also keeps the next row's bytes in order.
    EXPECT_EQ(service.wire(expected.size()), expected);
  }
  EXPECT_THAT(
      log.text(),
      HasSubstr(
          R"(Telium status info={"amount":12.5,"currency_iso":"EUR","payment_mode":"card"})"));
  // A payment that succeeds leaves the recorded status alone: it is still the initial
  // "disconnected", without messages.
  EXPECT_EQ(service.driver().recorded_status(), (DriverStatus{"disconnected", {}}));
}

TEST(TeliumDriverPlugin, TestPageRefusals) {
  Service service;
  struct Case {
    const char* name;
    std::string method;
    std::string form;
    int status;
  };
  // Here %2B decodes to a real plus sign, so that price reads "+-5". "inf" is a number to many
  // parsers but no amount to pay, and a decimal comma is not accepted.
  const std::vector<Case> cases = {
      {"get shows the form only", "GET", "", 200},
      {"put", "PUT", "price=12.5&payment_mode=card", 405},
      {"no_payment_mode", "POST", "price=12.5", 400},
      {"price_not_a_number", "POST", "price=12,5&payment_mode=card", 400},
      {"price_infinite", "POST", "price=inf&payment_mode=card", 400},
      {"price_with_two_signs", "POST", "price=%2B-5&payment_mode=card", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        service
            .request(c.method, "/telium_status.html", c.form, "application/x-www-form-urlencoded")
            .status,
        c.status);
  }
  // The worker starts with the first queued payment, so this shows that none of the rows queued
  // one.
  EXPECT_FALSE(service.driver().worker_started()) << "nothing was queued";
  EXPECT_EQ(service.terminal().received(), "");
}

TEST(TeliumDriverPlugin, UnsupportedModeFromThePageIsNoDriverFailure) {
  DebugLogging debug;
  logging::Capture log;
  Service service;
  // %0A puts a line feed into the mode. The page accepts it and answers 200, because the mode is
  // judged later, on the worker.
  EXPECT_EQ(service.test_page("price=1&payment_mode=Card%0Aforged").status, 200);
  // The ENQ goes out before the mode is found to be unsupported, so the terminal sees that one
  // byte and no payment frame.
  EXPECT_EQ(service.wire(1), std::string(1, kEnq));
  ASSERT_TRUE(
      wait_until([&] { return log.text().find("Closing serial port") != std::string::npos; }));
  EXPECT_THAT(log.text(), HasSubstr("The payment mode 'Card\\nforged' is not supported"));
  EXPECT_EQ(service.driver().recorded_status(), (DriverStatus{"disconnected", {}}));
}

TEST(TeliumDriverPlugin, StatusFromThePortList) {
  Service service;
  // Null until the ports have been looked at. The status request refreshes it: the image name
  // while the terminal is listed, false once it is gone.
  EXPECT_EQ(service.driver().get_vendor_product(), nullptr);
  auto status = [&] {
    const auto reply = service.request("POST", "/hw_proxy/status_json", R"({"params": {}})");
    EXPECT_EQ(reply.status, 200);
    return http::Json::parse(reply.body)["result"]["telium"];
  };
  EXPECT_EQ(status(), (http::Json{{"status", "connected"}, {"messages", http::Json::array()}}));
  EXPECT_EQ(service.driver().get_vendor_product(), "telium_image");

  // The configured device is no longer listed, so the driver turns "disconnected" and its messages
  // name the ports that do exist.
  service.ports().set_ports({{"/dev/ttyS0", "ttyS0"}});
  EXPECT_EQ(status(),
            (http::Json{{"status", "disconnected"}, {"messages", {"Available device:", "ttyS0"}}}));
  EXPECT_EQ(service.driver().get_vendor_product(), false);
}

// The page's payment runs on the worker and keeps the terminal busy; a
// client payment arriving meanwhile is refused at once instead of waiting
// and charging again.
TEST(TeliumDriverPlugin, ClientPaymentDuringAQueuedOneIsRefusedAtOnce) {
  logging::Capture log;
  test::TerminalBehaviour busy;
  busy.offer_answer = false;  // the worker's payment waits 3 s for an ENQ
  Service service(busy);
  EXPECT_EQ(service.test_page("price=12.5&payment_mode=card").status, 200);
  // Once the EOT has arrived, the worker is in its 3-second wait and holds the terminal. Paying
  // earlier could reach the terminal before the queued payment does.
  ASSERT_EQ(service.wire(kAfterEot.size()), kAfterEot);

  const auto start = Clock::now();
  const auto reply = service.pay(kCardEur);
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.body, kFalse);
  // The limit lies below the 3 seconds that the worker still waits, so a client payment that
  // queued up behind it would overrun.
  EXPECT_LT(took, 2s) << "refused without waiting for the other payment";
  EXPECT_THAT(log.text(), HasSubstr("already in progress"));

  EXPECT_EQ(service.terminal().received(), kAfterEot) << "one exchange on the wire";
  // One open for two payments: the refused one did not touch the port.
  EXPECT_EQ(service.ports().opens(), 1);
}

}  // namespace
}  // namespace tillport::plugins
