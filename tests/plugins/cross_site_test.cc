// Requests that pages of other sites make the till's browser send, against
// the service with a serial printer on a pseudo-terminal: what the drawer
// and print routes answer for each kind of request, and whether anything
// reaches the printer; then the same in a real browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"
#include "escpos_test_support.h"
#include "plugins/loader.h"
#include "support/chromium.h"
#include "support/pty.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using test_support::HttpHeaders;
using ::testing::HasSubstr;

constexpr const char* kPos = "https://pos.example";
constexpr const char* kEvil = "https://evil.example";

class CrossSiteTest : public ::testing::Test {
 protected:
  CrossSiteTest() { link_.point_to(pty_.slave_path()); }

  Service& start(const std::string& cors_origins) {
    service_.reset();
    service_ = std::make_unique<Service>(
        "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + link_.path() +
            "\nserial_baudrate = 38400\nserial_bytesize = 8\nserial_timeout = 3\n"
            "[server]\ncors_origins = " +
            cors_origins + "\n",
        Facilities::system());
    return *service_;
  }

  // Expects exactly `expected` on the printer, or nothing at all when it is
  // empty; nothing more either way.
  void expect_printed(const std::string& expected) {
    if (!expected.empty()) {
      const std::string got = pty_.read_exact(expected.size(), 10s);
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the bytes differ from the encoder's";
    }
    EXPECT_EQ(pty_.read_for(200ms).size(), 0u) << "bytes nobody asked for";
  }

  test::Pty pty_;
  test::DeviceLink link_{"ttyS9"};
  std::unique_ptr<Service> service_;
};

TEST_F(CrossSiteTest, DrawerAndPrintRoutesServeOnlyThePointOfSale) {
  const HttpHeaders none;
  const auto fetched = [](const char* site, const char* mode, const char* dest,
                          const char* origin) {
    HttpHeaders headers{{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}};
    if (*dest) headers.emplace_back("Sec-Fetch-Dest", dest);
    if (origin) headers.emplace_back("Origin", origin);
    return headers;
  };
  struct Case {
    const char* what;
    const char* cors_origins;
    const char* method;
    HttpHeaders headers;
    bool to_page;  // a cross-site link to a page rather than to the route
    int status;
  };
  const std::vector<Case> cases = {
      {"no fetch headers (curl, the client's libraries)", kPos, "POST", none, false, 200},
      // The Origin and Host are filled in with the service's own below.
      {"same-origin", kPos, "POST", fetched("same-origin", "cors", "empty", "own"), false, 200},
      {"cross-site no-cors GET (an image)", "*", "GET",
       fetched("cross-site", "no-cors", "image", nullptr), false, 403},
      {"cross-site navigation GET to a page", kPos, "GET",
       fetched("cross-site", "navigate", "document", nullptr), true, 200},
      {"cross-site navigation GET to the route (a link, a frame)", "*", "GET",
       fetched("cross-site", "navigate", "iframe", nullptr), false, 403},
      {"cross-site navigation POST (a form)", "*", "POST",
       fetched("cross-site", "navigate", "document", kEvil), false, 403},
      {"cross-site cors POST from the allowed origin", kPos, "POST",
       fetched("cross-site", "cors", "empty", kPos), false, 200},
      {"cross-site cors POST from an origin not allowed", kPos, "POST",
       fetched("cross-site", "cors", "empty", kEvil), false, 403},
      {"origin not allowed, without fetch metadata", kPos, "POST", {{"Origin", kEvil}}, false, 403},
      {"cross-site cors POST, any origin allowed", "*", "POST",
       fetched("cross-site", "cors", "empty", kEvil), false, 200},
  };
  const std::string receipt = read_fixture("client-receipt.xml");
  const std::string print_body =
      http::Json{{"jsonrpc", "2.0"}, {"method", "call"}, {"params", {{"receipt", receipt}}}}.dump();
  const struct {
    const char* path;
    std::string body;
    std::string printed;
  } routes[] = {{"/hw_proxy/open_cashbox", "", encode_pulses()},
                {"/hw_proxy/print_xml_receipt", print_body, encode_job(receipt)}};

  for (const auto& route : routes) {
    for (Case c : cases) {
      SCOPED_TRACE(std::string(route.path) + ", " + c.what);
      Service& service = start(c.cors_origins);
      const std::string own = "127.0.0.1:" + std::to_string(service.port());
      for (auto& [name, value] : c.headers) {
        if (value == "own") value = "http://" + own;
      }
      c.headers.emplace_back("Host", own);
      const auto reply = service.request(c.method, c.to_page ? "/receipts.html" : route.path,
                                         route.body, "application/json", c.headers);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      const bool printed = c.status == 200 && !c.to_page;
      if (printed) EXPECT_EQ(reply.body, kTrue);
      expect_printed(printed ? route.printed : "");
      if (!printed) EXPECT_FALSE(service.driver()->worker_started());
    }
  }
}

// Every route that the ten plugins register, against the requests of other
// pages: a route under /hw_proxy/ is refused to a frame or link of another
// site and to an image of any other origin (same-site included), whatever
// it was registered as; the point of sale's own call passes. A page of
// another site may link or frame a page, which then only shows: no driver
// has a task.
TEST(CrossSiteRoutes, EveryCallOfTheTenPluginsIsRefusedToOtherPages) {
  std::string ini = "[application]\ndrivers = ";
  for (const std::string& name : default_drivers()) ini += name + ",";
  ini.pop_back();
  ini +=
      "\n[escpos_driver]\ndevice_type = preview\n"
      "[display_driver]\ndevice_name = /nonexistent/tty\ndevice_rate = 9600\ndevice_timeout = 1\n"
      "[telium_driver]\ndevice_name = /nonexistent/tty\ndevice_rate = 9600\n"
      "[scale_driver]\nprotocol_name = toledo\nport = /nonexistent/tty\n"
      "[serial_driver]\nport = /nonexistent/tty\n"
      "[signature_driver]\ndownload_path = /nonexistent\nsignature_file = s.svg\n"
      "[server]\ncors_origins = *\nport = 8069\n";
  const Config config = Config::parse(ini);
  http::App app;
  DriverRegistry drivers;
  Facilities facilities = Facilities::system();
  facilities.templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
  PluginContext context{config, app, drivers, facilities};
  std::size_t loaded = 0;
  {
    test_support::StdoutCapture notices;  // of the plugins whose library this system lacks
    loaded = load_plugins(context).size();
  }
  ASSERT_EQ(loaded, 10u);
  app.set_cors_origins("*");

  using Headers = std::vector<std::pair<std::string, std::string>>;
  const auto fetched = [](const char* site, const char* mode, const char* dest) {
    return Headers{{"Host", "127.0.0.1:8069"},
                   {"Sec-Fetch-Site", site},
                   {"Sec-Fetch-Mode", mode},
                   {"Sec-Fetch-Dest", dest}};
  };
  const struct {
    const char* what;
    Headers headers;
  } attacks[] = {
      {"a frame of another site", fetched("cross-site", "navigate", "iframe")},
      {"a link of another site", fetched("cross-site", "navigate", "document")},
      {"an image of another site", fetched("cross-site", "no-cors", "image")},
      {"an image of the same site (another port)", fetched("same-site", "no-cors", "image")},
      {"a script of the same site", fetched("same-site", "no-cors", "script")},
  };
  std::size_t calls = 0;
  for (const std::string& path : app.paths()) {
    SCOPED_TRACE(path);
    if (!path.starts_with("/hw_proxy/")) {
      // A page may be linked or framed from anywhere; it only shows then.
      // (The document-printing calls lie outside /hw_proxy/ and are refused.)
      const http::Response page = app.handle(http::Request{
          .method = "GET", .path = path, .headers = fetched("cross-site", "navigate", "iframe")});
      if (path.ends_with(".html")) EXPECT_NE(page.status, 403) << page.body;
      continue;
    }
    ++calls;
    for (const auto& attack : attacks) {
      SCOPED_TRACE(attack.what);
      const http::Response reply =
          app.handle(http::Request{.method = "GET", .path = path, .headers = attack.headers});
      EXPECT_EQ(reply.status, 403) << reply.body;
    }
    // The point of sale's own call (cors mode) gets past the guard.
    const http::Response own = app.handle(http::Request{
        .method = "OPTIONS",
        .path = path,
        .headers = {{"Origin", "https://pos.example"}, {"Access-Control-Request-Method", "POST"}}});
    EXPECT_EQ(own.status, 204) << own.body;
  }
  EXPECT_GE(calls, 14u) << "fewer calls than the plugins register";
  EXPECT_TRUE(app.has_route("/hw_proxy/get_signature"));
  for (const auto& [key, driver] : drivers.entries()) {
    if (const auto* threaded = dynamic_cast<const ThreadDriver*>(driver.get())) {
      EXPECT_FALSE(threaded->worker_started()) << key << " got a task from another site's page";
    }
  }
}

// A page on http://localhost (another site than 127.0.0.1, where the
// service listens) with an image on the drawer route and forms posting to
// the print and drawer routes: headless Chromium loads it, and nothing
// reaches the printer. The same page's fetch with JSON, its origin being
// the allowed one, gets its answer.
TEST_F(CrossSiteTest, PagesOfOtherSitesInABrowserReachNothing) {
  const auto chromium = test_support::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium not installed (scripts/install-deps installs it)";
  std::atomic<std::uint16_t> service_port{0};
  http::App site;
  site.route("/page.html", {"GET"}, [&](const http::Request&) {
    const std::string service = "http://127.0.0.1:" + std::to_string(service_port.load());
    return http::text_response(
        200,
        R"page(<!DOCTYPE html><html><head><script>
const result = {};
// Each answer the page sees, told to its own server as it comes.
const note = (key, value) => {
  result[key] = value;
  fetch('/result', {method: 'POST', body: JSON.stringify(result)});
};
</script></head><body>
<!-- The handlers are on the element: a refusal that comes back while the
     page is still being parsed finds them there. -->
<img id="drawer" onload="note('image', 'loaded')" onerror="note('image', 'refused')" src=")page" +
            service + R"(/hw_proxy/open_cashbox">
<iframe name="print-sink"></iframe><iframe name="drawer-sink"></iframe>
<form id="print" method="post" target="print-sink" enctype="text/plain"
      action=")" +
            service + R"(/hw_proxy/print_xml_receipt">
  <input name='{"params":{"receipt":"<receipt><p>Not yours</p></receipt>","x":"' value='"}}'>
</form>
<form id="drawer-form" method="post" target="drawer-sink"
      action=")" +
            service + R"(/hw_proxy/open_cashbox"></form>
<script>
document.getElementById('print').submit();
document.getElementById('drawer-form').submit();
fetch(')" + service +
            R"(/hw_proxy/hello', {headers: {'Content-Type': 'application/json'}})
  .then(r => r.text()).then(t => note('hello', t), e => note('hello', 'failed: ' + e));
</script></body></html>)",
        "text/html; charset=utf-8");
  });
  // What the page found, posted back to its own server.
  std::mutex result_mutex;
  std::vector<std::string> posted;
  site.route("/result", {"POST"}, [&](const http::Request& request) {
    std::lock_guard<std::mutex> lock(result_mutex);
    posted.push_back(request.body);
    return http::text_response(204, "", "text/plain");
  });
  test_support::RunningServer site_server(site);
  const std::string site_origin = "http://localhost:" + std::to_string(site_server.port());

  logging::Capture capture;
  Service& service = start(site_origin);
  service_port = service.port();
  // The refusals the service logged.
  const auto warnings = [&] {
    std::string log;
    for (const auto& record : capture.records()) {
      if (record.level == logging::Level::warning) log += record.message + "\n";
    }
    return log;
  };
  const std::string image_refused =
      "refused GET /hw_proxy/open_cashbox from Sec-Fetch-Site cross-site: cross-site no-cors request";
  const std::string form_refused = "from origin " + site_origin + ": cross-site navigation";
  // In real time, however long a loaded machine takes to answer: the
  // page's report, and the forms' posts, whose answers it cannot see.
  std::string json;
  {
    test_support::HeadlessBrowser browser(*chromium, site_origin + "/page.html");
    std::string reports;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(result_mutex);
          reports.clear();
          for (const std::string& report : posted) {
            reports += report + "\n";
            const http::Json found = http::Json::parse(report, nullptr, false);
            if (found.contains("image") && found.contains("hello")) json = report;
          }
          return !json.empty();
        },
        std::chrono::seconds(60)))
        << "the page did not find both answers; it reported:\n"
        << reports;
    test_support::wait_until(
        [&] { return warnings().find(form_refused) != std::string::npos; },
        std::chrono::seconds(60));
  }
  const http::Json result = http::Json::parse(json);
  EXPECT_EQ(result["hello"], "ping");
  EXPECT_EQ(result["image"], "refused");

  expect_printed("");
  EXPECT_FALSE(service.driver()->worker_started());
  // The browser did send them, and the service refused them itself.
  const std::string log = warnings();
  EXPECT_THAT(log, HasSubstr(image_refused));
  EXPECT_THAT(log, HasSubstr(form_refused));
}

}  // namespace
}  // namespace tillport::plugins
