// Dispatch without sockets: what App::handle answers for a request.
#include "core/http_app.h"

#include <gtest/gtest.h>

#include "core/logging.h"
#include "platform/code_location.h"
#include "platform/memory.h"

#include <stdexcept>
#include <string>
#include <thread>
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

// A trace costs its text, not the debug information of the program: 1,000
// failures, each thread writing its first trace (as the handler pool's new
// threads do), leave the memory where it was. The bound is generous for the
// sanitizers, which keep freed memory a while; reading the debug
// information cost about 100 MB for each thread.
TEST_F(AppTest, FailuresCostBoundedMemory) {
  set_frame_locator(platform::code_location);
  const auto fail_on_threads = [this](int threads, int each) {
    for (int t = 0; t < threads; ++t) {
      std::thread([&] {
        logging::Capture capture;  // holds the lines only while the thread runs
        for (int i = 0; i < each; ++i) {
          const Response response = app_.handle(make("GET", "/fail"));
          ASSERT_EQ(response.status, 500);
        }
        const std::string text = capture.text();
        ASSERT_NE(text.find("tillport::Error: the printer caught fire"), std::string::npos);
        // Each frame names its file and offset for addr2line.
        ASSERT_NE(text.find("+0x"), std::string::npos) << text;
      }).join();
    }
  };
  fail_on_threads(2, 10);
  const std::size_t before = platform::resident_bytes();
  ASSERT_GT(before, 0u);
  fail_on_threads(50, 20);
  const std::size_t after = platform::resident_bytes();
  set_frame_locator(nullptr);
  EXPECT_LT(after, before + (64u << 20)) << "before " << before << " after " << after;
}

TEST_F(AppTest, TheLaterRegistrationOfAPathWins) {
  app_.route("/hello", {"POST"}, [](const Request&) { return text_response(200, "pong"); });
  EXPECT_EQ(app_.handle(make("POST", "/hello")).body, "pong");
  EXPECT_EQ(app_.handle(make("GET", "/hello")).status, 405);
  EXPECT_TRUE(app_.has_route("/hello"));
  EXPECT_FALSE(app_.has_route("/hell"));
}

// Prefix routes keep the conventions of exact ones; an exact route, then
// the longest prefix, is taken.
TEST_F(AppTest, PrefixRoutes) {
  const auto answer = [](std::string name) {
    return [name](const Request& request) { return text_response(200, name + " " + request.path); };
  };
  app_.prefix_route("/static/", {"GET"}, answer("files"));
  app_.prefix_route("/static/images/", {"POST", "GET", "PUT", "OPTIONS"}, answer("images"));
  app_.route("/static/exact.txt", {"GET"}, answer("exact"));
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/static/site.css", 200, "files /static/site.css", "<absent>"},
      {"GET", "/static/", 200, "files /static/", "<absent>"},
      {"GET", "/static/a/b/../c", 200, "files /static/a/b/../c", "<absent>"},
      {"GET", "/static/exact.txt", 200, "exact /static/exact.txt", "<absent>"},
      {"GET", "/static/images/x.png", 200, "images /static/images/x.png", "<absent>"},
      {"OPTIONS", "/static/images/x.png", 200, "images /static/images/x.png", "<absent>"},
      {"PUT", "/static/images/x.png", 200, "images /static/images/x.png", "<absent>"},
      {"GET", "/static/imagesx.png", 200, "files /static/imagesx.png", "<absent>"},
      {"POST", "/static/site.css", 405, "Method Not Allowed", "GET, OPTIONS"},
      {"OPTIONS", "/static/site.css", 204, "", "GET, OPTIONS"},
      {"DELETE", "/static/images/x.png", 405, "Method Not Allowed", "POST, GET, PUT, OPTIONS"},
      {"GET", "/static", 404, "Not Found", "<absent>"},
      {"GET", "/statics/x", 404, "Not Found", "<absent>"},
      {"GET", "/x/static/y", 404, "Not Found", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response response = app_.handle(make(c.method, c.path));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(header(response, "Allow"), c.allow);
  }
  EXPECT_TRUE(app_.has_route("/static/anything"));
  EXPECT_FALSE(app_.has_route("/static"));

  // A preflight on a prefix path is the cross-origin layer's, as on an exact one.
  app_.set_cors_origins("*");
  const Response preflight = app_.handle(
      make("OPTIONS", "/static/images/x.png",
           {{"Origin", "https://pos.example"}, {"Access-Control-Request-Method", "PUT"}}));
  EXPECT_EQ(preflight.body, "");
  EXPECT_NE(header(preflight, "Access-Control-Allow-Origin"), "<absent>");

  app_.prefix_route("/static/", {"POST"}, answer("again"));
  EXPECT_EQ(app_.handle(make("POST", "/static/site.css")).body, "again /static/site.css");
  EXPECT_EQ(app_.handle(make("GET", "/static/site.css")).status, 405);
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

// The guard's verdicts as the application applies them: what each kind of
// request gets on a page and on a call of the client's protocol, before any
// hook or handler runs, and before the 404 or 405 a path or method earns.
TEST_F(AppTest, RequestsOtherSitesMakeAreRefusedBeforeAnythingRuns) {
  int hooks = 0;
  int handled = 0;
  app_.before_first_request([&] { ++hooks; });
  app_.route("/page.html", {"GET"}, [&](const Request&) {
    ++handled;
    return text_response(200, "page");
  });
  app_.jsonrpc_route("/call", [&](const Request&) {
    ++handled;
    return jsonrpc_reply(true);
  });
  // A call of the protocol registered as a page still is a call.
  app_.route("/hw_proxy/get_thing", {"GET"}, [&](const Request&) {
    ++handled;
    return jsonrpc_reply(true);
  });
  int shown = 0;
  int acted = 0;
  app_.action_page(
      "/act.html",
      [&](const Request&) {
        ++shown;
        return text_response(200, "form");
      },
      [&](const Request&) {
        ++acted;
        return text_response(200, "done");
      });
  app_.set_cors_origins("https://pos.example");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers no_cors = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}};
  const auto navigation = [](const char* dest) {
    return Headers{
        {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", dest}};
  };
  const struct {
    const char* what;
    const char* method;
    const char* path;
    Headers headers;
    int status;
  } cases[] = {
      {"a link to a page", "GET", "/page.html", navigation("document"), 200},
      {"a frame of a page", "GET", "/page.html", navigation("iframe"), 200},
      {"an object of a page", "GET", "/page.html", navigation("object"), 403},
      {"an embed of a page", "GET", "/page.html", navigation("embed"), 403},
      {"a link to a call", "GET", "/call", navigation("document"), 403},
      {"a frame of a call", "GET", "/call", navigation("iframe"), 403},
      {"a form post to a page", "POST", "/page.html", navigation("document"), 403},
      {"an image of a page", "GET", "/page.html", no_cors, 403},
      {"an image of an unknown path", "GET", "/nowhere", no_cors, 403},
      {"an image with a method not listed", "DELETE", "/call", no_cors, 403},
      {"a link to an unknown path", "GET", "/nowhere", navigation("document"), 404},
      {"typed by the user",
       "GET",
       "/call",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       200},
      {"same-site no-cors to a call (an image on another port of localhost)",
       "GET",
       "/call",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       403},
      {"no-cors to a call, typed by the user",
       "GET",
       "/call",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "no-cors"}},
       403},
      {"same-origin no-cors to a call (the service's own page)",
       "GET",
       "/call",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}},
       200},
      {"same-site cors call",
       "GET",
       "/call",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}},
       200},
      {"same-site no-cors to a page",
       "GET",
       "/page.html",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       200},
      {"a frame of a call registered as a page", "GET", "/hw_proxy/get_thing", navigation("iframe"),
       403},
      {"a link to a call registered as a page", "GET", "/hw_proxy/get_thing",
       navigation("document"), 403},
      {"same-site image of a call registered as a page",
       "GET",
       "/hw_proxy/get_thing",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       403},
      {"an unknown call's frame", "GET", "/hw_proxy/nothing", navigation("iframe"), 403},
      {"a frame of a page that acts (shows)", "GET", "/act.html", navigation("iframe"), 200},
      {"a cross-site form post to a page that acts", "POST", "/act.html", navigation("document"),
       403},
      {"a same-site form post to a page that acts",
       "POST",
       "/act.html",
       {{"Sec-Fetch-Site", "same-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Origin", "http://localhost:9000"}},
       403},
      {"a form post to a page that acts from the allowed origin, without fetch metadata",
       "POST",
       "/act.html",
       {{"Host", "127.0.0.1:8069"}, {"Origin", "https://pos.example"}},
       403},
      {"a form post to a page that acts from its own page",
       "POST",
       "/act.html",
       {{"Host", "127.0.0.1:8069"},
        {"Origin", "http://127.0.0.1:8069"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "navigate"}},
       200},
      {"a form post to a page that acts from its own page, without fetch metadata",
       "POST",
       "/act.html",
       {{"Host", "127.0.0.1:8069"}, {"Origin", "http://127.0.0.1:8069"}},
       200},
      {"a post to a page that acts without any browser header (curl)",
       "POST",
       "/act.html",
       {},
       200},
      {"letter case of the values",
       "GET",
       "/call",
       {{"sec-fetch-site", "Cross-Site"}, {"SEC-FETCH-MODE", "No-Cors"}},
       403},
      {"the allowed origin", "POST", "/call", {{"Origin", "HTTPS://pos.example"}}, 200},
      {"another origin", "POST", "/call", {{"Origin", "https://evil.example"}}, 403},
      {"another origin, unknown path",
       "GET",
       "/nowhere",
       {{"Origin", "https://evil.example"}},
       403},
      {"an opaque origin", "POST", "/call", {{"Origin", "null"}}, 403},
      {"the service's own origin",
       "POST",
       "/call",
       {{"Host", "127.0.0.1:8069"}, {"Origin", "http://127.0.0.1:8069"}},
       200},
      {"same-origin by the browser's word (behind a proxy)",
       "POST",
       "/call",
       {{"Host", "internal:8069"},
        {"Origin", "https://till.example"},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"the own host on another port",
       "POST",
       "/call",
       {{"Host", "127.0.0.1:8069"}, {"Origin", "http://127.0.0.1:8070"}},
       403},
      {"a preflight from another origin",
       "OPTIONS",
       "/call",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Response response = app_.handle(make(c.method, c.path, c.headers));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 403) EXPECT_EQ(response.body.rfind("Forbidden: ", 0), 0u) << response.body;
  }
  // Refused ones ran nothing: no hook, no handler.
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(handled, 9);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(acted, 3);
}

TEST_F(AppTest, RefusalsAreLoggedOncePerSourceWithoutTheBody) {
  logging::Capture capture;
  app_.set_cors_origins("https://pos.example");
  const auto post = [&](const char* origin) {
    Request request = make("POST", "/rpc", {{"Origin", origin}});
    request.body = R"({"params":{"receipt":"<p>secret</p>"}})";
    return app_.handle(request).status;
  };
  EXPECT_EQ(post("https://evil.example"), 403);
  EXPECT_EQ(post("https://evil.example"), 403);
  EXPECT_EQ(post("https://other.example"), 403);
  EXPECT_EQ(app_.handle(make("GET", "/hello",
                             {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}))
                .status,
            403);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == logging::Level::warning && record.name == "tillport") {
      warnings.push_back(record.message);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "refused POST /rpc from origin https://evil.example: origin not in cors_origins",
                "refused POST /rpc from origin https://other.example: origin not in cors_origins",
                "refused GET /hello from Sec-Fetch-Site cross-site: cross-site no-cors request"}));
  EXPECT_EQ(capture.text().find("secret"), std::string::npos);
}

// The log's memory of sources: a minute each, a bounded number of them.
TEST(RefusalLog, OncePerSourceAndMinuteInBoundedMemory) {
  using namespace std::chrono_literals;
  RefusalLog log;
  const RefusalLog::Clock::time_point t0{};
  EXPECT_EQ(log.admit("origin a", t0), 0u);
  EXPECT_EQ(log.admit("origin a", t0 + 10s), std::nullopt);
  EXPECT_EQ(log.admit("origin a", t0 + 59s), std::nullopt);
  EXPECT_EQ(log.admit("origin b", t0 + 59s), 0u);
  EXPECT_EQ(log.admit("origin a", t0 + 60s), 2u);  // two went unlogged
  EXPECT_EQ(log.admit("origin a", t0 + 61s), std::nullopt);

  // Full of sources heard of within the minute: newcomers share one entry.
  for (std::size_t i = 2; i < RefusalLog::kSources; ++i) {
    EXPECT_EQ(log.admit("origin " + std::to_string(i), t0 + 61s), 0u);
  }
  EXPECT_EQ(log.admit("origin new", t0 + 62s), 0u);
  EXPECT_EQ(log.admit("origin newer", t0 + 62s), std::nullopt);
  EXPECT_EQ(log.admit("origin b", t0 + 62s), std::nullopt);
  // A minute on, the old sources make room again.
  EXPECT_EQ(log.admit("origin newest", t0 + 130s), 0u);
  EXPECT_EQ(log.admit("origin newest", t0 + 131s), std::nullopt);
}

TEST(AllowedHosts, HostNamesWithoutPortAndLetterCase) {
  const struct {
    const char* host;
    const char* name;
  } names[] = {
      {"localhost", "localhost"},
      {"LocalHost:8069", "localhost"},
      {"till.example.:80", "till.example"},
      {"127.0.0.1:8069", "127.0.0.1"},
      {"[::1]:8069", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {" till ", "till"},
      {"", ""},
  };
  for (const auto& c : names) EXPECT_EQ(detail::host_name(c.host), c.name) << c.host;

  App app;
  app.route("/hello", {"GET"}, [](const Request&) { return text_response(200, "ping"); });
  const auto status = [&](const char* host) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (host != nullptr) headers.emplace_back("Host", host);
    return app.handle(make("GET", "/hello", headers)).status;
  };
  EXPECT_EQ(status("attacker.example"), 200);  // not set: any host
  app.set_allowed_hosts(" localhost , 127.0.0.1:8069,[::1]");
  for (const char* host : {"localhost:8069", "LOCALHOST", "127.0.0.1", "[::1]:8069"}) {
    EXPECT_EQ(status(host), 200) << host;
  }
  for (const char* host : {"attacker.example", "attacker.example:8069",
                           "localhost.attacker.example", "127.0.0.2", ""}) {
    EXPECT_EQ(status(host), 403) << host;
  }
  EXPECT_EQ(status(nullptr), 403);
  app.set_allowed_hosts("");
  EXPECT_EQ(status("attacker.example"), 200);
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
