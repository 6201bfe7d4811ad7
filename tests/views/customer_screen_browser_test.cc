// The customer screen in a real browser: headless Chromium opens
// /customer_display.html in a frame of a small harness page of the same
// origin; the harness sends what the point of sale sends and watches the
// screen's document change, without reloading it: the HTML of versions 11
// to 17.0 (drawn in the sandboxed frame, its script not run), then a 17.2
// order, then its close.
//
// Without chromium the test is skipped, saying so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/chromium.h"
#include "support/http_test_server.h"
#include "support/tcp_printer.h"
#include "views/customer_screen.h"

namespace tillport::views {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The harness: every step waits on the screen's document (a mutation
// observer, not a timer: the browser's virtual time stands still while
// the screen's request is held), and the findings go into #result.
constexpr const char* kHarness = R"(<!DOCTYPE html>
<html><body><pre id="result"></pre>
<iframe id="screen" src="/customer_display.html" style="width:800px;height:480px"></iframe>
<script>
const out = {};
const frame = document.getElementById('screen');
const send = (params) => fetch('/hw_proxy/customer_facing_display', {
  method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({jsonrpc: '2.0', method: 'call', params, id: 1})
}).then((reply) => reply.json()).then((reply) => reply.result.status);
const until = (doc, holds) => new Promise((resolve) => {
  if (holds()) return resolve();
  const watch = new MutationObserver(() => { if (holds()) { watch.disconnect(); resolve(); } });
  watch.observe(doc, {subtree: true, childList: true, attributes: true, characterData: true});
});
const finish = () => {
  frame.remove();  // ends the screen's held request
  document.getElementById('result').textContent = JSON.stringify(out);
};
frame.onload = async () => {
  try {
    const doc = frame.contentDocument;
    frame.contentWindow.loadedOnce = true;
    const $ = (id) => doc.getElementById(id);
    out.idle = $('idle').textContent.trim();
    const html = '<p>Espresso 3.00</p><img src="PROBE/rendered">' +
                 '<scr' + 'ipt>fetch("PROBE/script"); parent.document.title = "script ran";</scr' + 'ipt>';
    out.html_status = await send({html});
    await until(doc, () => $('page').getAttribute('srcdoc') === html && !$('page').hidden);
    out.html_shown = $('page').getAttribute('srcdoc');
    out.sandbox = $('page').getAttribute('sandbox');
    // Drawn in the frame: its image is asked for.
    out.rendered = await fetch('/probe_seen').then((reply) => reply.text());
    out.set_status = await send({action: 'set', data: {
      lines: [{productName: 'Espresso', qty: '2', price: '3.00'},
              {productName: 'Croissant', qty: '1', price: '1.20'}],
      amount: '4.20', paymentLines: [{name: 'Cash', amount: '5.00'}], change: '0.80'}});
    await until(doc, () => !$('order').hidden && $('total').textContent === '4.20');
    out.lines = [...doc.querySelectorAll('#lines li')].map((li) =>
        [...li.children].map((part) => part.textContent).join('|'));
    out.change = $('change').textContent;
    out.html_gone = $('page').hidden && !$('page').hasAttribute('srcdoc');
    out.close_status = await send({action: 'close'});
    await until(doc, () => !$('idle').hidden && $('order').hidden);
    out.closed = true;
    out.same_document = frame.contentDocument === doc && frame.contentWindow.loadedOnce === true;
    out.title = document.title;
  } catch (e) {
    out.error = String(e);
  }
  finish();
};
</script></body></html>)";

TEST(CustomerScreenBrowser, ShowsEachMessageWithoutReloadingAndRunsNoScriptOfIt) {
  const auto chromium = test_support::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium not installed (scripts/install-deps installs it)";
  // Stands for any address the sent page may try to reach: it only
  // records what arrives.
  test::TcpPrinter probe(
      {.behaviours = {test::TcpPrinter::Behaviour::close_after}, .close_after_bytes = 16});
  const std::string probe_url = "http://127.0.0.1:" + std::to_string(probe.port());
  http::App app;
  plugins::DriverRegistry drivers;
  register_customer_screen(app, drivers, std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates",
                           1u << 20);
  std::string harness = kHarness;
  for (std::size_t at; (at = harness.find("PROBE")) != std::string::npos;) {
    harness.replace(at, 5, probe_url);
  }
  app.route("/harness.html", {"GET"}, [&harness](const http::Request&) {
    return http::text_response(200, harness, "text/html; charset=utf-8");
  });
  app.route("/probe_seen", {"GET"}, [&probe](const http::Request&) {
    for (int i = 0; i < 100; ++i) {
      for (const std::string& connection : probe.connections()) {
        if (connection.find("GET /rendered") != std::string::npos) {
          return http::text_response(200, "yes");
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return http::text_response(200, "no");
  });
  test_support::RunningServer server(app);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/harness.html";

  http::Json found;
  // On a loaded machine Chromium now and then ends before the page is
  // done: the harness runs again then, from the idle screen.
  for (int attempt = 0; attempt < 3 && found.is_null(); ++attempt) {
    if (attempt > 0) {
      const http::Json close = {{"params", {{"action", "close"}}}};
      http::Request request{.method = "POST",
                            .path = "/hw_proxy/customer_facing_display",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = close.dump()};
      app.handle(request);
    }
    const std::string dom = test_support::dump_dom(*chromium, url, 20s);
    const auto start = dom.find("<pre id=\"result\">");
    ASSERT_NE(start, std::string::npos) << dom;
    const auto end = dom.find("</pre>", start);
    // The dump writes the text as HTML: its markup characters escaped.
    std::string text = dom.substr(start + 17, end - start - 17);
    for (const auto& [escaped, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      for (std::size_t at = 0; (at = text.find(escaped, at)) != std::string::npos; ++at) {
        text.replace(at, escaped.size(), plain);
      }
    }
    if (!text.empty()) found = http::Json::parse(text);
  }
  ASSERT_FALSE(found.is_null()) << "the harness never finished";
  ASSERT_FALSE(found.contains("error")) << found.dump();
  EXPECT_EQ(found["idle"], "Tillport");
  EXPECT_EQ(found["html_status"], "updated");
  EXPECT_THAT(found["html_shown"].get<std::string>(), HasSubstr("<p>Espresso 3.00</p>"));
  EXPECT_EQ(found["rendered"], "yes");
  EXPECT_EQ(found["sandbox"], "");  // no allow-scripts, no allow-same-origin
  EXPECT_EQ(found["set_status"], "updated");
  // The last line first.
  EXPECT_EQ(found["lines"], http::Json({"Croissant|1|1.20", "Espresso|2|3.00"}));
  EXPECT_EQ(found["change"], "0.80");
  EXPECT_EQ(found["html_gone"], true);
  EXPECT_EQ(found["close_status"], "updated");
  EXPECT_EQ(found["closed"], true);
  EXPECT_EQ(found["same_document"], true);
  EXPECT_NE(found["title"], "script ran");
  // The page was drawn (its image asked for), its script never ran.
  std::string asked;
  for (const std::string& connection : probe.connections()) asked += connection + "\n";
  EXPECT_THAT(asked, HasSubstr("GET /rendered"));
  EXPECT_THAT(asked, ::testing::Not(HasSubstr("/script")));
}

}  // namespace
}  // namespace tillport::views
