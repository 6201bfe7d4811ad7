#include "plugins/odoo8.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "plugins/loader.h"
#include "plugins/status_collection.h"
#include "support/on_exit.h"
#include "support/stdout_capture.h"

namespace tillport::plugins {
namespace {

using test_support::StdoutCapture;

// A driver whose status is fixed, or that fails.
class FixedDriver : public AbstractDriver {
 public:
  explicit FixedDriver(DriverStatus status, bool fails = false)
      : status_(std::move(status)), fails_(fails) {}
  DriverStatus get_status(const Json& params) override {
    ++calls;
    last_params = params;
    if (fails_) throw Error("status query failed");
    return status_;
  }
  Json get_vendor_product() const override { return false; }
  int calls = 0;
  Json last_params;

 private:
  DriverStatus status_;
  bool fails_;
};

// A driver whose status query waits until the test opens its gate, as a
// device or a server that does not answer.
class HungDriver : public AbstractDriver {
 public:
  DriverStatus get_status(const Json&) override {
    ++calls;
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    return {"connected", {"answered at last"}};
  }
  Json get_vendor_product() const override { return nullptr; }

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable opened_;
  bool open_ = false;
};

class Odoo8Test : public ::testing::Test {
 protected:
  void SetUp() override {
    PluginContext context{config_, app_, drivers_};
    register_odoo8(context);
  }

  http::Response call(std::string method, std::string path, std::string body,
                      std::string content_type = "application/json") {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    return app_.handle(request);
  }

  Config config_;
  http::App app_;
  DriverRegistry drivers_;
};

TEST_F(Odoo8Test, HelloAnswersPingToGetOnly) {
  auto response = call("GET", "/hw_proxy/hello", "", "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ping");
  EXPECT_EQ(call("POST", "/hw_proxy/hello", "").status, 405);
}

TEST_F(Odoo8Test, HandshakeAcceptsAnyBody) {
  struct Case {
    std::string content_type, body;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"application/json", R"({"jsonrpc":"2.0","id":7})"},
                                         {"text/plain", "hello there"}}) {
    for (std::string method : {"POST", "GET", "PUT"}) {
      auto response = call(method, "/hw_proxy/handshake", c.body, c.content_type);
      EXPECT_EQ(response.status, 200) << c.body;
      EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","result":true})") << c.body;
    }
  }
  // Declared JSON that does not parse is refused, as on every route.
  EXPECT_EQ(call("POST", "/hw_proxy/handshake", "{broken", "application/json").status, 400);
  EXPECT_EQ(call("DELETE", "/hw_proxy/handshake", "").status, 405);
}

TEST_F(Odoo8Test, StatusMapKeepsRegistryOrderAndPassesParams) {
  auto zebra = std::make_shared<FixedDriver>(DriverStatus{"connected", {}});
  auto apple = std::make_shared<FixedDriver>(DriverStatus{"error", {"jam", "out of paper"}});
  drivers_.add("zebra", zebra);
  drivers_.add("apple", apple);
  auto response =
      call("POST", "/hw_proxy/status_json", R"({"jsonrpc":"2.0","id":3,"params":{"unknown":1}})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"jsonrpc":"2.0","result":{"zebra":{"status":"connected","messages":[]},)"
            R"("apple":{"status":"error","messages":["jam","out of paper"]}}})");
  EXPECT_EQ(zebra->last_params, Json::parse(R"({"unknown":1})"));
}

TEST_F(Odoo8Test, ReceiptPrinterAnswersUnderBothOfItsNames) {
  auto display = std::make_shared<FixedDriver>(DriverStatus{"connected", {}});
  auto printer = std::make_shared<FixedDriver>(DriverStatus{"connecting", {"paper low"}});
  auto scale = std::make_shared<FixedDriver>(DriverStatus{"disconnected", {}});
  drivers_.add("display", display);
  drivers_.add("escpos", printer);
  drivers_.add("scale", scale);
  auto response = call("POST", "/hw_proxy/status_json", R"({"params":{}})");
  EXPECT_EQ(response.body,
            R"({"jsonrpc":"2.0","result":{"display":{"status":"connected","messages":[]},)"
            R"("escpos":{"status":"connecting","messages":["paper low"]},)"
            R"("printer":{"status":"connecting","messages":["paper low"]},)"
            R"("scale":{"status":"disconnected","messages":[]}}})");
  EXPECT_EQ(printer->calls, 1);  // one query of the printer for both names
}

TEST_F(Odoo8Test, StatusWithoutDriversIsAnEmptyObject) {
  auto response = call("GET", "/hw_proxy/status_json", R"({"params":{}})");
  EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","result":{}})");
}

TEST_F(Odoo8Test, StatusRequestFailures) {
  auto driver = std::make_shared<FixedDriver>(DriverStatus{"connected", {}});
  drivers_.add("escpos", driver);
  struct Case {
    std::string content_type, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"id":1})", 500},            // no params
      {"application/json", R"({"params":[1]})", 500},      // params not an object
      {"application/json", R"([1,2])", 500},               // body not an object
      {"text/plain", R"({"params":{}})", 500},             // not declared JSON
      {"", "", 500},                                       // no body at all
      {"application/json", R"({"params":)", 400},          // declared JSON, does not parse
      {"application/json", "{\"params\":\"\xff\"}", 400},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("POST", "/hw_proxy/status_json", c.body, c.content_type).status, c.status)
        << c.body;
  }
  EXPECT_EQ(driver->calls, 0);
  EXPECT_EQ(call("POST", "/hw_proxy/status_json", R"({"params":{}})").status, 200);
}

TEST_F(Odoo8Test, FailingDriverFailsTheWholeStatusRequest) {
  drivers_.add("a", std::make_shared<FixedDriver>(DriverStatus{"connected", {}}));
  drivers_.add("b", std::make_shared<FixedDriver>(DriverStatus{}, /*fails=*/true));
  auto response = call("POST", "/hw_proxy/status_json", R"({"params":{}})");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body.find("connected"), std::string::npos);
}

// A driver that does not answer holds neither the request nor the other
// drivers: the status map comes within the deadline with the others'
// statuses and the late one "disconnected", and every poll while its query
// hangs waits on that one query rather than asking again.
TEST_F(Odoo8Test, LateDriverIsReportedDisconnectedAndAskedOnce) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  auto hung = std::make_shared<HungDriver>();
  const test_support::OnExit release([&] { hung->open(); });
  drivers_.add("first", std::make_shared<FixedDriver>(DriverStatus{"connected", {}}));
  drivers_.add("hung", hung);
  drivers_.add("last", std::make_shared<FixedDriver>(DriverStatus{"error", {"jam"}}));

  const std::string late = StatusCollection::late_message(StatusCollection::kDeadline);
  EXPECT_EQ(late, "No answer to the status request within 2 s");
  const Json expected = {{"first", {{"status", "connected"}, {"messages", Json::array()}}},
                         {"hung", {{"status", "disconnected"}, {"messages", {late}}}},
                         {"last", {{"status", "error"}, {"messages", {"jam"}}}}};
  for (int poll = 0; poll < 3; ++poll) {
    SCOPED_TRACE(poll);
    const auto start = Clock::now();
    auto response = call("POST", "/hw_proxy/status_json", R"({"params":{}})");
    const auto took = Clock::now() - start;
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(Json::parse(response.body)["result"], expected);
    EXPECT_GE(took, StatusCollection::kDeadline - 50ms);
    EXPECT_LT(took, StatusCollection::kDeadline + 3s);
  }
  EXPECT_EQ(hung->calls, 1);

  // Answered at last: the next poll has the answer, the hung query's or
  // its own.
  hung->open();
  auto response = call("POST", "/hw_proxy/status_json", R"({"params":{}})");
  EXPECT_EQ(Json::parse(response.body)["result"]["hung"],
            (Json{{"status", "connected"}, {"messages", {"answered at last"}}}));
}

TEST_F(Odoo8Test, LogWritesOneLine) {
  struct Case {
    std::string arguments, line;
  };
  const std::vector<Case> cases = {
      {R"(["a", 1, 2.5])", "a 1 2.5\n"},
      {"[]", "\n"},
      {R"(["two  blanks", -3, true, null, [1,"x"], {"k":1}])",
       "two  blanks -3 true null [1,\"x\"] {\"k\":1}\n"},
      {R"("not a list")", "not a list\n"},
      // Outside text stays on its one line, whatever it holds.
      {R"(["a\nERROR:tillport:forged", "tab\there"])", "a\\nERROR:tillport:forged tab\\there\n"},
      {R"(["\u2028x"])", "\\u{2028}x\n"},
      {"[\"" + std::string(100000, 'x') + "\"]", std::string(4096, 'x') + "... (100000 bytes)\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture out;
    auto response =
        call("POST", "/hw_proxy/log", R"({"params":{"arguments":)" + c.arguments + "}}");
    EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","result":true})");
    EXPECT_EQ(out.text(), c.line);
  }
}

TEST_F(Odoo8Test, LogWithoutArgumentsPrintsNothing) {
  StdoutCapture out;
  EXPECT_EQ(call("POST", "/hw_proxy/log", R"({"params":{}})").status, 500);
  EXPECT_EQ(call("POST", "/hw_proxy/log", R"({"arguments":["x"]})").status, 500);
  EXPECT_EQ(out.text(), "");
}

TEST_F(Odoo8Test, ReplyNeverCarriesTheRequestId) {
  auto response =
      call("POST", "/hw_proxy/handshake", R"({"jsonrpc":"2.0","id":99,"method":"call"})");
  auto body = Json::parse(response.body);
  EXPECT_FALSE(body.contains("id"));
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(response.headers.size() >= 0, true);
}

}  // namespace
}  // namespace tillport::plugins
