// How soon the customer screen shows a message: headless Chromium opens
// /customer_display.html in a frame of a harness page of the same origin;
// for each of 100 messages the harness asks this program to send it
// (/bench/send: the message goes to /hw_proxy/customer_facing_display as
// the point of sale sends it, and the clock starts), watches the screen's
// document until the message is in it, and tells this program
// (/bench/seen: the clock stops). Beside it, in the same run, the
// reference: the harness's own round trip of two fetches (/bench/mark then
// /bench/seen), which the measured time includes once.
//
//   customer_screen_latency [messages]
//
// Prints the median and p99 of both, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_app.h"
#include "plugins/registry.h"
#include "support/chromium.h"
#include "support/http_test_server.h"
#include "views/customer_screen.h"

namespace {

namespace tp = tillport;
using Clock = std::chrono::steady_clock;

constexpr const char* kHarness = R"(<!DOCTYPE html>
<html><body><pre id="result"></pre>
<iframe id="screen" src="/customer_display.html"></iframe>
<script>
const frame = document.getElementById('screen');
const until = (doc, holds) => new Promise((resolve) => {
  if (holds()) return resolve();
  const watch = new MutationObserver(() => { if (holds()) { watch.disconnect(); resolve(); } });
  watch.observe(doc, {subtree: true, childList: true, attributes: true, characterData: true});
});
frame.onload = async () => {
  const doc = frame.contentDocument;
  const page = doc.getElementById('page');
  let done = 0;
  try {
    for (let k = 1; k <= MESSAGES; ++k) {
      await fetch('/bench/send?' + k);
      await until(doc, () => (page.getAttribute('srcdoc') || '').includes('Message ' + k + '<'));
      await fetch('/bench/seen?' + k);
      await fetch('/bench/mark?' + k);
      await fetch('/bench/seen?ref' + k);
      done = k;
    }
  } catch (e) {}
  frame.remove();
  document.getElementById('result').textContent = 'done ' + done;
};
</script></body></html>)";

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(
      values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100;
  const auto chromium = tp::test_support::find_chromium();
  if (!chromium) {
    std::fprintf(stderr, "chromium not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  tp::http::App app;
  tp::plugins::DriverRegistry drivers;
  tp::views::register_customer_screen(
      app, drivers, std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates", 1u << 20);

  std::mutex mutex;  // guards started
  std::map<std::string, Clock::time_point> started;
  std::vector<double> shown_ms, reference_ms;
  std::string harness = kHarness;
  harness.replace(harness.find("MESSAGES"), 8, std::to_string(messages));
  app.route("/harness.html", {"GET"}, [&](const tp::http::Request&) {
    return tp::http::text_response(200, harness, "text/html; charset=utf-8");
  });
  app.route("/bench/send", {"GET"}, [&](const tp::http::Request& request) {
    const tp::http::Json body = {
        {"jsonrpc", "2.0"},
        {"method", "call"},
        {"params",
         {{"html", "<div><h1>Message " + request.query + "</h1><p>Total 12.50</p></div>"}}},
        {"id", 1}};
    {
      std::lock_guard lock(mutex);
      started[request.query] = Clock::now();
    }
    const tp::http::Response sent =
        app.handle(tp::http::Request{.method = "POST",
                                     .path = "/hw_proxy/customer_facing_display",
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = body.dump(),
                                     .peer = "127.0.0.1"});
    return tp::http::text_response(sent.status, "");
  });
  app.route("/bench/mark", {"GET"}, [&](const tp::http::Request& request) {
    std::lock_guard lock(mutex);
    started["ref" + request.query] = Clock::now();
    return tp::http::text_response(200, "");
  });
  app.route("/bench/seen", {"GET"}, [&](const tp::http::Request& request) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    auto it = started.find(request.query);
    if (it != started.end()) {
      const double ms = std::chrono::duration<double, std::milli>(now - it->second).count();
      (request.query.rfind("ref", 0) == 0 ? reference_ms : shown_ms).push_back(ms);
    }
    return tp::http::text_response(200, "");
  });
  tp::test_support::RunningServer server(app);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/harness.html";
  const std::string dom = tp::test_support::dump_dom(*chromium, url, std::chrono::seconds(60),
                                                     std::chrono::seconds(300));
  std::lock_guard lock(mutex);
  std::printf("customer screen: %zu of %d messages shown (%s)\n", shown_ms.size(), messages,
              dom.find("done ") != std::string::npos ? "harness finished" : "harness cut short");
  std::printf("%-44s %10s %10s\n", "", "median ms", "p99 ms");
  std::printf("%-44s %10.2f %10.2f\n", "customer_facing_display to the page showing it",
              percentile(shown_ms, 0.5), percentile(shown_ms, 0.99));
  std::printf("%-44s %10.2f %10.2f\n", "reference: the harness's fetch round trip",
              percentile(reference_ms, 0.5), percentile(reference_ms, 0.99));
  return shown_ms.size() == static_cast<std::size_t>(messages) ? 0 : 1;
}
