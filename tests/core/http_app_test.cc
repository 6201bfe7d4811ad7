// Dispatch without sockets: what App::handle answers for a request.
#include "core/http_app.h"

#include <gtest/gtest.h>

#include "core/logging.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tillport::http {
namespace {

Request make(std::string method, std::string path,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  return request;
}

std::string header(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    app_.route("/hello", {"GET"}, [](const Request&) { return text_response(200, "ping"); });
    app_.route("/rpc", {"POST", "GET", "PUT"}, [](const Request&) { return jsonrpc_reply(true); });
    app_.route("/fail", {"GET"},
               [](const Request&) -> Response { throw Error("the printer caught fire"); });
    app_.route("/std-fail", {"GET"},
               [](const Request&) -> Response { throw std::out_of_range("index 3"); });
    app_.route("/teapot", {"GET"},
               [](const Request&) -> Response { throw HttpError(418, "short and stout"); });
    app_.route("/busy", {"GET"},
               [](const Request&) -> Response { throw HttpError(503, "terminal busy"); });
    app_.route("/bad-status", {"GET"}, [](const Request&) { return text_response(42, "?"); });
    app_.route("/throws-int", {"GET"}, [](const Request&) -> Response { throw 7; });
  }

  App app_;
};

TEST_F(AppTest, Dispatch) {
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/hello", 200, "ping", "<absent>"},
      // A GET route may act, so HEAD is not answered in its place.
      {"HEAD", "/hello", 405, "Method Not Allowed", "GET, OPTIONS"},
      {"POST", "/hello", 405, "Method Not Allowed", "GET, OPTIONS"},
      {"get", "/hello", 405, "Method Not Allowed", "GET, OPTIONS"},
      {"OPTIONS", "/hello", 204, "", "GET, OPTIONS"},
      {"DELETE", "/rpc", 405, "Method Not Allowed", "POST, GET, PUT, OPTIONS"},
      {"PUT", "/rpc", 200, R"({"jsonrpc":"2.0","result":true})", "<absent>"},
      {"GET", "/nowhere", 404, "Not Found", "<absent>"},
      {"GET", "/hello/", 404, "Not Found", "<absent>"},
      {"GET", "/fail", 500, "Internal Server Error", "<absent>"},
      {"GET", "/std-fail", 500, "Internal Server Error", "<absent>"},
      {"GET", "/teapot", 418, "short and stout", "<absent>"},
      {"GET", "/busy", 503, "terminal busy", "<absent>"},
      {"GET", "/bad-status", 500, "Internal Server Error", "<absent>"},
      {"GET", "/throws-int", 500, "Internal Server Error", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response response = app_.handle(make(c.method, c.path));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(header(response, "Allow"), c.allow);
  }
}

TEST_F(AppTest, DebugModeShowsTheTrace) {
  app_.set_debug(true);
  const Response response = app_.handle(make("GET", "/fail"));
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.body.find("tillport::Error: the printer caught fire"), std::string::npos)
      << response.body;
  EXPECT_EQ(app_.handle(make("GET", "/std-fail")).body.find("std::out_of_range: index 3"), 0u);
}

TEST_F(AppTest, UncaughtFailuresAreLoggedWithTheirTrace) {
  logging::Capture capture;
  app_.handle(make("GET", "/fail"));
  app_.handle(make("GET", "/teapot"));  // a chosen client error is no failure
  std::vector<logging::Record> errors;
  for (const auto& record : capture.records()) {
    if (record.level >= logging::Level::warning) errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].name, "tillport");
  EXPECT_EQ(errors[0].level, logging::Level::error);
  EXPECT_NE(errors[0].message.find("GET /fail"), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[0].message.find("tillport::Error: the printer caught fire"), std::string::npos);
}

TEST_F(AppTest, TheLaterRegistrationOfAPathWins) {
  app_.route("/hello", {"POST"}, [](const Request&) { return text_response(200, "pong"); });
  EXPECT_EQ(app_.handle(make("POST", "/hello")).body, "pong");
  EXPECT_EQ(app_.handle(make("GET", "/hello")).status, 405);
  EXPECT_TRUE(app_.has_route("/hello"));
  EXPECT_FALSE(app_.has_route("/hell"));
}

TEST_F(AppTest, PrefixRoutesTakeWhatNoExactRouteHas) {
  auto echo = [](const char* who) {
    return [who](const Request& r) { return text_response(200, std::string(who) + " " + r.path); };
  };
  app_.prefix_route("/files/", {"GET"}, echo("files"));
  app_.prefix_route("/files/big/", {"GET"}, echo("big"));
  app_.route("/files/exact", {"GET"}, echo("exact"));
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/files/7.png", 200, "files /files/7.png"},
      {"/files/", 200, "files /files/"},
      {"/files/big/x", 200, "big /files/big/x"},  // the longest prefix
      {"/files/exact", 200, "exact /files/exact"},  // an exact route first
      {"/files", 404, "Not Found"},
      {"/filesx", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response response = app_.handle(make("GET", c.path));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_EQ(app_.handle(make("POST", "/files/7.png")).status, 405);
  EXPECT_TRUE(app_.has_route("/files/anything"));
}

TEST_F(AppTest, HooksRunInOrderOnceBeforeTheFirstRequest) {
  std::vector<std::string> events;
  app_.before_first_request([&] { events.push_back("first hook"); });
  app_.before_first_request([&] { events.push_back("second hook"); });
  app_.route("/log", {"GET"}, [&](const Request&) {
    events.push_back("handler");
    return text_response(200, "");
  });
  EXPECT_TRUE(events.empty());
  app_.handle(make("GET", "/nowhere"));  // a 404 is a first request too
  app_.handle(make("GET", "/log"));
  app_.handle(make("GET", "/log"));
  EXPECT_EQ(events, (std::vector<std::string>{"first hook", "second hook", "handler", "handler"}));
}

// A failing hook fails its request, and is tried again before the next
// one; a hook that succeeded is not run a second time.
TEST_F(AppTest, AFailedHookIsTriedAgain) {
  int first_runs = 0;
  int second_runs = 0;
  bool fail = true;
  app_.before_first_request([&] { ++first_runs; });
  app_.before_first_request([&] {
    ++second_runs;
    if (fail) throw Error("scale_driver.protocol_name is not defined");
  });
  EXPECT_EQ(app_.handle(make("GET", "/hello")).status, 500);
  EXPECT_EQ(app_.handle(make("GET", "/hello")).status, 500);
  fail = false;
  EXPECT_EQ(app_.handle(make("GET", "/hello")).status, 200);
  EXPECT_EQ(app_.handle(make("GET", "/hello")).status, 200);
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 3);
}

TEST_F(AppTest, RefusalsCarryCrossOriginHeaders) {
  app_.set_cors_origins("https://pos.example");
  const Response response =
      app_.refuse(make("POST", "/rpc", {{"Origin", "https://pos.example"}}), 413, "too large");
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "https://pos.example");
}

}  // namespace
}  // namespace tillport::http
