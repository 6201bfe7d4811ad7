// The customer screen's routes on a running server: what each client
// generation sends and reads, ownership by address, the page's held
// request for the next state, the serial display's share of an order, and
// bodies that are not what the routes read.
#include "views/customer_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "plugins/base_driver.h"
#include "support/http_client.h"
#include "support/http_test_server.h"

namespace tillport::views {
namespace {

using namespace std::chrono_literals;
using test_support::HttpClientOptions;
using test_support::HttpHeaders;
using test_support::HttpReply;
using ::testing::HasSubstr;

constexpr std::size_t kMaxHtml = 4096;
constexpr const char* kShop = "https://shop.example.com";

// The serial display as the screen sees it: a driver with show_order,
// recording what it was given.
class RecordingDisplay : public plugins::ThreadDriver {
 public:
  explicit RecordingDisplay(Key key) : ThreadDriver(key) {
    add_operation("show_order", [this](const Json& rows) {
      MutexLock lock(mutex_);
      shown_.push_back(rows);
    });
  }
  plugins::DriverStatus get_status(const Json&) override { return {"connected", {}}; }
  std::vector<Json> shown() {
    for (int i = 0; i < 500 && queued_tasks() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);  // the last one may still run
    MutexLock lock(mutex_);
    return shown_;
  }

 private:
  Mutex mutex_;  // guards shown_
  std::vector<Json> shown_ TILLPORT_GUARDED_BY(mutex_);
};

class CustomerScreenTest : public ::testing::Test {
 protected:
  explicit CustomerScreenTest(bool with_display = true) {
    if (with_display) {
      display_ = plugins::make_driver<RecordingDisplay>();
      drivers_.add("display", display_);
    }
    register_customer_screen(app_, drivers_,
                             std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates", kMaxHtml);
    app_.set_cors_origins(kShop);
    http::ServerOptions options = test_support::loopback_options();
    options.max_request_size = 16384;
    server_ = std::make_unique<test_support::RunningServer>(app_, options);
  }

  // A JSON-RPC call as the client makes it, from `from` (a loopback address).
  HttpReply call(const std::string& path, const Json& params,
                 const std::string& from = "127.0.0.1") {
    const Json body = {{"jsonrpc", "2.0"}, {"method", "call"}, {"params", params}, {"id", 3}};
    return raw(path, body.dump(), "application/json", from);
  }
  HttpReply raw(const std::string& path, const std::string& body, const std::string& type,
                const std::string& from = "127.0.0.1", HttpHeaders headers = {}) {
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    HttpClientOptions options;
    options.local_address = from;
    return test_support::http_request("127.0.0.1", server_->port(), "POST", path, body, headers,
                                      options);
  }
  static Json result(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? Json::parse(reply.body).at("result") : Json();
  }
  Json state(std::uint64_t after = 0) {
    const HttpReply reply =
        test_support::http_request("127.0.0.1", server_->port(), "GET",
                                   "/customer_display/state?after=" + std::to_string(after));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    return Json::parse(reply.body);
  }

  http::App app_;
  plugins::DriverRegistry drivers_;
  std::shared_ptr<RecordingDisplay> display_;
  std::unique_ptr<test_support::RunningServer> server_;
};

// Versions 11 to 17.0: the page as HTML, and who owns the screen.
TEST_F(CustomerScreenTest, HtmlScreenAnswersAsTheClientReadsAndKeepsItsOwner) {
  EXPECT_EQ(result(call("/hw_proxy/test_ownership", Json::object())), Json({{"status", "NOWNER"}}));
  // The first client to send owns the screen.
  EXPECT_EQ(result(call("/hw_proxy/customer_facing_display", {{"html", "<p>Welcome</p>"}})),
            Json({{"status", "updated"}}));
  EXPECT_EQ(result(call("/hw_proxy/test_ownership", Json::object())), Json({{"status", "OWNER"}}));
  EXPECT_EQ(state()["html"], "<p>Welcome</p>");

  // A second till is not the owner and changes nothing ...
  EXPECT_EQ(result(call("/hw_proxy/test_ownership", Json::object(), "127.0.0.2")),
            Json({{"status", "NOWNER"}}));
  const Json refused =
      result(call("/hw_proxy/customer_facing_display", {{"html", "<p>Other</p>"}}, "127.0.0.2"));
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(state()["html"], "<p>Welcome</p>");
  // ... until it takes control.
  const Json taken = result(call("/hw_proxy/take_control", {{"html", "<p>Mine</p>"}}, "127.0.0.2"));
  EXPECT_EQ(taken["status"], "success");
  EXPECT_TRUE(taken["message"].is_string());
  EXPECT_EQ(result(call("/hw_proxy/test_ownership", Json::object(), "127.0.0.2")),
            Json({{"status", "OWNER"}}));
  EXPECT_EQ(result(call("/hw_proxy/test_ownership", Json::object())), Json({{"status", "NOWNER"}}));
  EXPECT_EQ(result(call("/hw_proxy/customer_facing_display", {{"html", "<p>Back</p>"}}))["status"],
            "failed");
  EXPECT_EQ(state()["html"], "<p>Mine</p>");
  // The serial display shows orders, not pages.
  EXPECT_TRUE(display_->shown().empty());
}

// 17.2 on: the order itself, also on the serial display; close goes back
// to the idle screen.
TEST_F(CustomerScreenTest, OrderIsDrawnAndShownOnTheSerialDisplayThenClosed) {
  const Json data = {
      {"lines",
       {{{"productName", "Espresso"}, {"qty", "2"}, {"price", "3.00 €"}, {"unitPrice", "1.50"}},
        {{"productName", "Pain au chocolat aux amandes"}, {"qty", "1"}, {"price", "2.40 €"}}}},
      {"amount", "5.40 €"},
      {"paymentLines", {{{"name", "Cash"}, {"amount", "10.00 €"}}}},
      {"change", "4.60 €"},
      {"finalized", false}};
  // Another till may send it: 17.2 has no taking of control.
  EXPECT_EQ(result(call("/hw_proxy/customer_facing_display", {{"action", "set"}, {"data", data}},
                        "127.0.0.2")),
            Json({{"status", "updated"}}));
  const Json shown = state();
  EXPECT_EQ(shown["mode"], "order");
  EXPECT_EQ(
      shown["order"],
      Json({{"lines",
             {{{"name", "Espresso"}, {"quantity", "2"}, {"price", "3.00 €"}},
              {{"name", "Pain au chocolat aux amandes"}, {"quantity", "1"}, {"price", "2.40 €"}}}},
            {"total", "5.40 €"},
            {"paid", "10.00 €"},
            {"change", "4.60 €"}}));
  // Plain names and numbers too; an order without payments shows none.
  const Json tea = {{"lines", {{{"name", "Tea"}, {"quantity", 1}, {"price", 2.5}}}},
                    {"total", 2.5}};
  result(call("/hw_proxy/customer_facing_display", {{"action", "set"}, {"data", tea}}));
  EXPECT_EQ(state()["order"],
            Json({{"lines", {{{"name", "Tea"}, {"quantity", "1.00"}, {"price", "2.50"}}}},
                  {"total", "2.50"}}));
  EXPECT_EQ(result(call("/hw_proxy/customer_facing_display", {{"action", "close"}})),
            Json({{"status", "updated"}}));
  EXPECT_EQ(state()["mode"], "idle");

  const std::vector<Json> rows = display_->shown();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(
      rows[0],
      Json({{"name", "Pain au chocolat aux amandes"}, {"price", "2.40 €"}, {"total", "5.40 €"}}));
  EXPECT_EQ(rows[1], Json({{"name", "Tea"}, {"price", "2.50"}, {"total", "2.50"}}));
  EXPECT_TRUE(rows[2].is_null());  // close blanks the display
}

// The page's request for the next state is held until a message comes,
// without a thread, and answered at once when the page is behind.
TEST_F(CustomerScreenTest, PageRequestIsHeldUntilTheNextMessage) {
  const Json first = state();
  ASSERT_EQ(first["mode"], "idle");
  const std::uint64_t version = first["version"];
  EXPECT_EQ(state(version - 1)["version"], version);  // behind: at once

  const auto threads_now = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
  };
  const int threads_before = threads_now();
  // Many screens waiting at once cost descriptors, not threads.
  constexpr int kScreens = 60;
  std::vector<std::unique_ptr<test_support::HttpClient>> screens;
  for (int i = 0; i < kScreens; ++i) {
    screens.push_back(std::make_unique<test_support::HttpClient>("127.0.0.1", server_->port()));
    screens.back()->send_raw("GET /customer_display/state?after=" + std::to_string(version) +
                             " HTTP/1.1\r\nHost: till\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);
  // A thread per waiting screen would add kScreens. Fewer come from the
  // handler pool, which starts a thread whenever a handler is slow (as on a
  // loaded machine, under the sanitizers) and keeps it idle for a while.
  EXPECT_LT(threads_now() - threads_before, kScreens / 2);

  auto waiting = std::async(std::launch::async, [&] { return state(version); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "answered before any message";
  const auto sent = std::chrono::steady_clock::now();
  result(call("/hw_proxy/customer_facing_display", {{"html", "<p>New</p>"}}));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  const Json next = waiting.get();
  EXPECT_EQ(next["version"], version + 1);
  EXPECT_EQ(next["html"], "<p>New</p>");
  for (auto& screen : screens) {
    const HttpReply reply = screen->read_reply();
    EXPECT_EQ(Json::parse(reply.body)["html"], "<p>New</p>");
  }
  // A screen browser gone while it waits changes nothing for the others.
  {
    test_support::HttpClient gone("127.0.0.1", server_->port());
    gone.send_raw("GET /customer_display/state?after=" + std::to_string(version + 1) +
                  " HTTP/1.1\r\nHost: till\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  result(call("/hw_proxy/customer_facing_display", {{"html", "<p>Again</p>"}}));
  EXPECT_EQ(state(version + 1)["html"], "<p>Again</p>");
}

// Bodies that are not what a route reads: 400 with the reason, and the
// screen unchanged.
TEST_F(CustomerScreenTest, BadBodiesAreRefusedWith400AndChangeNothing) {
  result(call("/hw_proxy/customer_facing_display", {{"html", "<p>Kept</p>"}}));
  const Json before = state();
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    const char* type;
    int status;
    const char* reason;
  };
  const std::string screen = "/hw_proxy/customer_facing_display";
  const std::string control = "/hw_proxy/take_control";
  const std::string over(kMaxHtml + 1, 'x');
  const std::vector<Case> cases = {
      {"not JSON", screen.c_str(), "html=<p>", "text/plain", 400, "JSON"},
      {"malformed JSON", screen.c_str(), R"({"params":)", "application/json", 400, ""},
      {"no params", screen.c_str(), R"({"html":"<p/>"})", "application/json", 400, "params"},
      {"params a list", screen.c_str(), R"({"params":[1]})", "application/json", 400, "params"},
      {"neither html nor action", screen.c_str(), R"({"params":{}})", "application/json", 400,
       "html"},
      {"html a number", screen.c_str(), R"({"params":{"html":5}})", "application/json", 400,
       "html"},
      {"html over the bound", screen.c_str(), R"({"params":{"html":")" + over + R"("}})",
       "application/json", 400, "longer than 4096"},
      {"body over the request bound", screen.c_str(),
       R"({"params":{"html":")" + std::string(20000, 'x') + R"("}})", "application/json", 413, ""},
      {"unknown action", screen.c_str(), R"({"params":{"action":"show"}})", "application/json", 400,
       "action"},
      {"set without data", screen.c_str(), R"({"params":{"action":"set"}})", "application/json",
       400, "data"},
      {"order a text", screen.c_str(), R"({"params":{"action":"set","data":"5 EUR"}})",
       "application/json", 400, "object"},
      {"lines not a list", screen.c_str(),
       R"({"params":{"action":"set","data":{"lines":{"a":1}}}})", "application/json", 400, "lines"},
      {"a line not an object", screen.c_str(),
       R"({"params":{"action":"set","data":{"lines":["Tea"]}}})", "application/json", 400, "line"},
      {"a price neither number nor text", screen.c_str(),
       R"({"params":{"action":"set","data":{"lines":[{"name":"Tea","price":[2]}]}}})",
       "application/json", 400, "amount"},
      {"payments not a list", screen.c_str(),
       R"({"params":{"action":"set","data":{"paymentLines":7}}})", "application/json", 400,
       "payments"},
      {"take_control without html", control.c_str(), R"({"params":{}})", "application/json", 400,
       "html"},
      {"take_control not JSON", control.c_str(), "", "", 400, ""},
      {"take_control html over the bound", control.c_str(),
       R"({"params":{"html":")" + over + R"("}})", "application/json", 400, "longer"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = raw(c.path, c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.reason)) << c.what;
  }
  const HttpReply bad_version = test_support::http_request("127.0.0.1", server_->port(), "GET",
                                                           "/customer_display/state?after=soon");
  EXPECT_EQ(bad_version.status, 400);
  // test_ownership reads no body: any body not declared JSON is answered;
  // declared JSON that does not parse is 400 on every route.
  EXPECT_EQ(raw("/hw_proxy/test_ownership", "{broken", "text/plain").status, 200);
  EXPECT_EQ(raw("/hw_proxy/test_ownership", "{broken", "application/json").status, 400);
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(display_->shown().empty());
}

// The same cross-site and cross-origin rules as every route of the client.
TEST_F(CustomerScreenTest, CrossOriginCallsFollowTheServicesRules) {
  const HttpHeaders preflight = {{"Origin", kShop},
                                 {"Access-Control-Request-Method", "POST"},
                                 {"Access-Control-Request-Headers", "content-type"}};
  for (const char* path : {"/hw_proxy/customer_facing_display", "/hw_proxy/take_control",
                           "/hw_proxy/test_ownership"}) {
    const HttpReply answer =
        test_support::http_request("127.0.0.1", server_->port(), "OPTIONS", path, "", preflight);
    EXPECT_LT(answer.status, 300) << path;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), kShop) << path;
    // Another site's page: refused before the handler runs.
    const HttpReply evil = raw(path, R"({"params":{"html":"<p>Evil</p>"}})", "application/json",
                               "127.0.0.1", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(evil.status, 403) << path;
    const HttpReply framed =
        raw(path, R"({"params":{"html":"<p>Evil</p>"}})", "application/json", "127.0.0.1",
            {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}});
    EXPECT_EQ(framed.status, 403) << path;
  }
  const HttpReply fetched =
      raw("/hw_proxy/customer_facing_display", R"({"params":{"html":"<p>Shop</p>"}})",
          "application/json", "127.0.0.1",
          {{"Origin", kShop}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}});
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.header("Access-Control-Allow-Origin"), kShop);
  EXPECT_EQ(state()["html"], "<p>Shop</p>");
}

class CustomerScreenWithoutDisplay : public CustomerScreenTest {
 protected:
  CustomerScreenWithoutDisplay() : CustomerScreenTest(false) {}
};

TEST_F(CustomerScreenWithoutDisplay, OrderIsDrawnOnThePageOnly) {
  const Json params = {{"action", "set"}, {"data", {{"lines", Json::array()}, {"amount", "0.00"}}}};
  EXPECT_EQ(result(call("/hw_proxy/customer_facing_display", params))["status"], "updated");
  EXPECT_EQ(state()["order"]["total"], "0.00");
}

}  // namespace
}  // namespace tillport::views
