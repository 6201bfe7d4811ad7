// The preview printer end to end: a receipt posted as the client posts it
// shows on /receipts.html, with its image, bytes and text served beside it;
// and the page itself checked in a real browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/static_files.h"
#include "escpos_test_support.h"
#include "receipt_layout/image.h"
#include "support/chromium.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using test_support::read_file;
using test_support::TempDir;
using ::testing::HasSubstr;

using test_support::read_fixture;

// The text in extra lands in the [escpos_driver] section, since it goes in before the [server]
// header. It must end with a newline, or that header would be glued to its last line.
std::string preview_ini(const std::string& extra = "") {
  return "[escpos_driver]\ndevice_type = preview\n" + extra + "[server]\nport = 8069\n";
}

// Waits until the preview printer has `count` receipts.
bool wait_for_receipts(Service& service, int count) {
  // A status without messages means a job is still running, so the emptiness check comes first and
  // guards messages[0]. The leading ": " keeps a count of 1 from matching "11 receipts", and
  // leaving off the plural s lets one test match both "1 receipt kept" and "2 receipts kept".
  return wait_until([&] {
    const auto status = service.driver()->get_status({});
    return !status.messages.empty() &&
           status.messages[0].find(": " + std::to_string(count) + " receipt") != std::string::npos;
  });
}

TEST(PreviewPrinter, ReceiptShowsOnTheReceiptsPage) {
  // Declared before the service, so the folder is removed only after the service that writes into
  // it has been destroyed.
  TempDir dir;
  Service service(preview_ini("preview_folder = " + (dir.path() / "kept").string() + "\n"),
                  Facilities::system());
  EXPECT_EQ(service.status(),
            status_json("connected", {"Preview printer (no hardware): 0 receipts kept"}));
  EXPECT_THAT(service.request("GET", "/receipts.html", "", "").body, HasSubstr("No receipt yet"));

  // The receipt as plain XML, kept to compute the expected bytes below. The JSON request fixture
  // must carry this same receipt, or the comparison with encode_job fails.
  const std::string receipt = read_fixture("client-receipt.xml");
  // Exactly what the README's curl sends.
  auto reply = service.request("POST", "/hw_proxy/print_xml_receipt",
                               read_fixture("client-receipt-request.json"));
  EXPECT_EQ(reply.body, kTrue);
  // Waiting here before printing again fixes the numbering: the fixture is receipt 1 and "Second"
  // is receipt 2, which the paths below rely on.
  ASSERT_TRUE(wait_for_receipts(service, 1));
  service.print_receipt("<receipt><p>Second</p></receipt>");
  ASSERT_TRUE(wait_for_receipts(service, 2));

  const auto page = service.request("GET", "/receipts.html", "", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.header("Content-Type"), HasSubstr("text/html"));
  // Newest first, each with its image, bytes and text.
  const auto second = page.body.find("id=\"receipt-2\"");
  const auto first = page.body.find("id=\"receipt-1\"");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  // A smaller offset in the HTML means higher on the page, so receipt 2 must come before receipt
  // 1.
  EXPECT_LT(second, first);
  const std::string folder = (dir.path() / "kept").string();
  // The café name is spelled as UTF-8 bytes, so the page has to carry the accented letter itself
  // and not an HTML entity. The folder is looked for too, because the page tells where the
  // receipts are kept.
  for (const std::string& part :
       {std::string("/receipts/1.png"), std::string("/receipts/1.bin"),
        std::string("/receipts/1.txt"), std::string("/static/tillport.css"),
        std::string("Caf\xc3\xa9 du Port"), folder}) {
    EXPECT_THAT(page.body, HasSubstr(part));
  }

  const auto png = service.request("GET", "/receipts/1.png", "", "");
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // Decoding the body shows that it is a readable image and not just something labelled image/png.
  EXPECT_EQ(receipt_layout::decode_image(png.body).width, 512);
  const auto bin = service.request("GET", "/receipts/1.bin", "", "");
  // Compared inside EXPECT_TRUE so that a mismatch does not dump two binary strings into the test
  // log.
  EXPECT_TRUE(bin.body == encode_job(receipt));
  EXPECT_THAT(bin.header("Content-Disposition"), HasSubstr("000001.bin"));
  EXPECT_EQ(service.request("GET", "/receipts/1.txt", "", "").body,
            read_fixture("client-receipt.txt"));

  // The same on disk.
  EXPECT_TRUE(read_file(dir.path() / "kept/000001.bin") == bin.body);
  EXPECT_EQ(read_file(dir.path() / "kept/000001.png"), png.body);

  // In order: a number beyond the two receipts kept, an unknown extension, a name that is not a
  // number, an empty number, and no name at all.
  for (const char* missing :
       {"/receipts/3.png", "/receipts/1.gif", "/receipts/x.png", "/receipts/.png", "/receipts/"}) {
    EXPECT_EQ(service.request("GET", missing, "", "").status, 404) << missing;
  }
}

// A receipt whose bar code the printer cannot take fails after its first
// line was sent: the page shows it as failed with its note, and the status
// says "error" (as a real printer's connection does) until one prints whole.
TEST(PreviewPrinter, ReceiptThatFailsHalfWayIsShownAsFailed) {
  Service service(preview_ini(), Facilities::system());
  // EAN13 holds 13 digits at most, so 40 of them cannot be encoded. "Before" is in front of the
  // bar code and has gone out by then; "After" is never reached.
  service.print_receipt("<receipt><p>Before</p><barcode encoding='EAN13'>" + std::string(40, '1') +
                        "</barcode><p>After</p></receipt>");
  ASSERT_TRUE(service.wait_for_error());
  // A failed receipt is kept and counted like a whole one, so the count reaches 1 here and 2 after
  // the next print.
  ASSERT_TRUE(wait_for_receipts(service, 1));
  EXPECT_EQ(service.status(),
            status_json("error", {"Preview printer (no hardware): 1 receipt kept",
                                  "Receipt 1 failed half-way: the rest of it was never printed"}));
  const std::string page = service.request("GET", "/receipts.html", "", "").body;
  const auto card = page.find("id=\"receipt-1\"");
  // This has to stop the test: substr with npos as its start would throw. Searching from the card
  // onwards keeps text higher on the page from satisfying the checks.
  ASSERT_NE(card, std::string::npos);
  EXPECT_THAT(page.substr(card), HasSubstr("failed half-way</span>"));
  EXPECT_THAT(page.substr(card), HasSubstr("the rest of it was never printed</li>"));
  // The text copy ends where the job failed, with nothing from the bar code or the line after it.
  EXPECT_EQ(service.request("GET", "/receipts/1.txt", "", "").body, "Before\n");

  service.print_receipt("<receipt><p>Whole</p></receipt>");
  ASSERT_TRUE(wait_for_receipts(service, 2));
  // One whole print brings back "connected" and drops the failure note from the status, while the
  // failed receipt stays in the count.
  EXPECT_EQ(service.status(),
            status_json("connected", {"Preview printer (no hardware): 2 receipts kept"}));
  const std::string later = service.request("GET", "/receipts.html", "", "").body;
  const auto whole = later.find("id=\"receipt-2\"");
  const auto failed = later.find("id=\"receipt-1\"");
  ASSERT_NE(whole, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  // Receipt 2 stands above receipt 1, so the distance between the two ids is the length of receipt
  // 2's card. The failure mark must be missing there, and the next check finds it still on the
  // older card.
  EXPECT_EQ(later.substr(whole, failed - whole).find("failed half-way"), std::string::npos);
  EXPECT_THAT(later.substr(failed), HasSubstr("failed half-way</span>"));
}

TEST(PreviewPrinter, RealPrinterPageSaysHowToSwitch) {
  Service service(
      "[escpos_driver]\ndevice_type = network\nnetwork_host = 127.0.0.1\n"
      "network_port = 9\n[server]\nport = 8069\n",
      Facilities::system());
  // Nothing has been printed: the page must answer from the configuration alone, naming the device
  // type in use and the one to change to.
  const auto page = service.request("GET", "/receipts.html", "", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("device_type = network"));
  EXPECT_THAT(page.body, HasSubstr("device_type = preview"));
  EXPECT_EQ(service.request("GET", "/receipts/1.png", "", "").status, 404);
}

// The page in headless Chromium: a harness page served from the same
// origin loads /receipts.html in a frame, then writes down what the
// browser made of it.
TEST(PreviewPrinter, ReceiptsPageInABrowser) {
  const auto chromium = test_support::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium not installed (scripts/install-deps installs it)";
  // The harness route is added before the service starts serving.
  Config config = Config::parse("[application]\ndrivers = escpos_driver,odoo8\n" + preview_ini());
  http::App app;
  DriverRegistry drivers;
  Facilities facilities = Facilities::system();
  // Set before load_plugins, which is handed these facilities through the context.
  facilities.templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
  PluginContext context{config, app, drivers, facilities};
  load_plugins(context);
  // The stylesheet as the service serves it beside the pages.
  app.prefix_route(
      "/static/", {"GET"},
      http::static_files(std::filesystem::path(TILLPORT_SOURCE_DIR) / "static", "/static/"));
  // Being on the same origin is what lets the script read the frame's contentDocument. It waits
  // for each image to load or fail, so a broken image ends up as "0x0" in the result instead of
  // leaving the wait hanging. The result element stays empty until the whole object is written.
  app.route("/harness.html", {"GET"}, [](const http::Request&) {
    return http::text_response(200, R"(<!DOCTYPE html><html><body><pre id="result"></pre>
<iframe id="page" src="/receipts.html" width="900" height="2000"></iframe>
<script>
document.getElementById('page').addEventListener('load', () => {
  const doc = document.getElementById('page').contentDocument;
  const images = [...doc.querySelectorAll('section.receipt img')];
  const wait = images.map(i => i.complete ? Promise.resolve() :
      new Promise(r => { i.onload = r; i.onerror = r; }));
  Promise.all(wait).then(() => {
    document.getElementById('result').textContent = JSON.stringify({
      title: doc.title,
      sections: [...doc.querySelectorAll('section.receipt')].map(s => s.id),
      images: images.map(i => i.naturalWidth + 'x' + i.naturalHeight),
      menu: [...doc.querySelectorAll('nav a')].map(a => a.getAttribute('href')),
      stylesheet: [...doc.querySelectorAll('link[rel=stylesheet]')].map(l => l.getAttribute('href')),
      current: [...doc.querySelectorAll('.menu a.current')].map(a => a.getAttribute('href')),
      header: getComputedStyle(doc.querySelector('.page-header')).backgroundColor,
      currentLink: getComputedStyle(doc.querySelector('.menu a.current')).backgroundColor,
      otherLink: getComputedStyle(doc.querySelector('.menu a:not(.current)')).backgroundColor,
      text: doc.querySelector('pre.receipt-text') ? doc.querySelector('pre.receipt-text').textContent : ''
    });
  });
});
</script></body></html>)",
                               "text/html; charset=utf-8");
  });
  // Started once the routes are in place, and declared last so that it is destroyed before the app
  // and drivers it serves.
  test_support::RunningServer server(app);
  auto* driver = dynamic_cast<ESCPOSDriver*>(drivers.find("escpos"));
  ASSERT_TRUE(driver->push_task("receipt", read_fixture("client-receipt.xml")));
  // The harness loads the receipts page a single time, so the receipt must be kept before the
  // browser starts.
  ASSERT_TRUE(wait_until([&] {
    // While the job runs, status comes from the job and has no messages.
    const DriverStatus status = driver->get_status({});
    return !status.messages.empty() && status.messages[0].find(": 1 receipt") != std::string::npos;
  }));

  const std::string dom = test_support::dump_dom(
      *chromium, "http://127.0.0.1:" + std::to_string(server.port()) + "/harness.html");
  const auto start = dom.find("<pre id=\"result\">");
  ASSERT_NE(start, std::string::npos) << dom;
  const auto end = dom.find("</pre>", start);
  // 17 is the length of the opening tag searched for above. A "</pre>" inside the receipt text
  // would appear escaped, so the first one found after the start closes the element.
  std::string json = dom.substr(start + 17, end - start - 17);
  // The DOM escapes what a text node holds.
  for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&amp;", "&"}}) {
    // The ampersand is undone last: "&amp;lt;" then ends as the text "&lt;", where undoing it
    // first would turn it into "<".
    for (std::size_t at; (at = json.find(from)) != std::string::npos;)
      json.replace(at, from.size(), to);
  }
  // Still empty means the script never got to write its result, for instance because an element it
  // reads the style of was not on the page.
  ASSERT_FALSE(json.empty()) << "the harness found nothing: " << dom;
  const http::Json result = http::Json::parse(json);
  EXPECT_EQ(result["title"], "Receipts \xc2\xb7 Tillport");
  EXPECT_EQ(result["sections"], http::Json::array({"receipt-1"}));
  ASSERT_EQ(result["images"].size(), 1u);
  // The value is width, "x", height; only the width is fixed here.
  EXPECT_THAT(result["images"][0].get<std::string>(), ::testing::StartsWith("512x"));
  EXPECT_EQ(result["stylesheet"], http::Json::array({"/static/tillport.css"}));
  // The quotes make the whole href match. Without them "/" would be found in any of the other
  // links.
  for (const char* link : {"/", "/status.html", "/receipts.html"}) {
    EXPECT_THAT(result["menu"].dump(), HasSubstr(std::string("\"") + link + "\""));
  }
  // The stylesheet applies as on the other pages: a coloured header, and
  // this page marked in the menu.
  EXPECT_EQ(result["current"], http::Json::array({"/receipts.html"}));
  // This is the computed colour of an element with no background, which is what the header would
  // show if the stylesheet had not been applied.
  EXPECT_NE(result["header"], "rgba(0, 0, 0, 0)");
  EXPECT_NE(result["currentLink"], result["otherLink"]);
  // The text shown in the page must equal the fixture that /receipts/1.txt is compared with in the
  // first test.
  EXPECT_EQ(result["text"], read_fixture("client-receipt.txt"));
}

}  // namespace
}  // namespace tillport::plugins
