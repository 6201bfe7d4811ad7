// The receipt printer end to end on a serial line: HTTP request in, bytes
// out on a pseudo-terminal that plays the printer, compared with what the
// encoder makes of the same job.
#include "plugins/escpos_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "core/logging.h"
#include "escpos_test_support.h"
#include "platform/network_interfaces.h"
#include "support/fake_network_interfaces.h"
#include "support/fake_spooler.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same sixty dashes that frame the trace in the error log.
const std::string kRule(60, '-');

// The printer is a pseudo-terminal reached through a stable symbolic link,
// so a test can unplug it and plug another one in its place.
class SerialPrinterTest : public ::testing::Test {
 protected:
  SerialPrinterTest() {
    // One interface with a single address, one with two and one with none, so that the status
    // receipt has to show each form. kStatusLines spells out the result and must change along with
    // this table.
    network_.interfaces = {
        {"lo", {"127.0.0.1"}}, {"eth0", {"192.168.1.20", "10.0.0.7"}}, {"wlan0", {}}};
    link_.point_to(pty_->slave_path());
  }

  std::string ini(bool with_port = true, int timeout = 3) const {
    return "[escpos_driver]\n"
           "device_type = serial\n"
           "serial_device_name = " +
           link_.path() +
           "\n"
           "serial_baudrate = 38400\n"
           "serial_bytesize = 8\n"
           "serial_timeout = " +
           std::to_string(timeout) + "\n" + (with_port ? "[server]\nport = 8069\n" : "[server]\n");
  }

  Service& start(bool with_port = true, const std::string& extra = "") {
    service_ = std::make_unique<Service>(
        ini(with_port) + extra, facilities_with([&](Facilities& f) { f.network = &network_; }));
    return *service_;
  }

  // `n` bytes as the printer receives them (fewer after a generous wait).
  std::string printed(std::size_t n) { return pty_->read_exact(n, 10s); }

  // Expects exactly `expected` on the printer.
  void expect_printed(const std::string& expected) {
    // Reads just as many bytes as expected. Surplus bytes would stay on the line and upset the
    // next comparison, which is why tests often print a further receipt.
    std::string got = printed(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not dump raw printer bytes into the test
    // output.
    EXPECT_TRUE(got == expected) << "the bytes differ from the encoder's";
  }

  // A pointer, so that a test can destroy the terminal to unplug the printer and create another in
  // its place.
  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  test::DeviceLink link_{"ttyS9"};
  test::FakeNetworkInterfaces network_;
  // Declared last and so destroyed first, while the terminal, the link and the network it works
  // with still exist.
  std::unique_ptr<Service> service_;
};

TEST_F(SerialPrinterTest, FixtureReceiptArrivesByteExactForEveryMethod) {
  Service& service = start();
  const std::string receipt = read_fixture("client-receipt.xml");
  ASSERT_FALSE(receipt.empty());
  const std::string expected = encode_job(receipt);
  // The same receipt goes through each listed method on one service, so each copy must also leave
  // the line ready for the next.
  for (const char* method : {"POST", "GET", "PUT"}) {
    SCOPED_TRACE(method);
    auto reply = service.print_receipt(receipt, method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kTrue);
    expect_printed(expected);
  }
  // Printing well does not touch the record, which keeps its initial value. It is separate from
  // the live answer of service.status(), which can be "connected" at the same moment.
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
}

TEST(RewriteEan13, EveryLowerCaseOccurrence) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the exact lower-case form is replaced, wherever it stands: "eean133" keeps its first "e"
  // and its last "3", while "Ean13" and "ean12" stay as they are.
  for (const auto& c :
       std::vector<Case>{{"ean13", "EAN13"},
                         {"Mean13", "MEAN13"},
                         {"ean13ean13", "EAN13EAN13"},
                         {"eean133", "eEAN133"},
                         {"Ean13 EAN13 ean12", "Ean13 EAN13 ean12"},
                         {"<ean13 x='ean13'>ean13</ean13>", "<EAN13 x='EAN13'>EAN13</EAN13>"},
                         {"", ""}}) {
    EXPECT_EQ(rewrite_ean13(c.in), c.out) << c.in;
  }
}

TEST_F(SerialPrinterTest, Ean13IsRewrittenAnywhereInTheMarkup) {
  Service& service = start();
  EXPECT_EQ(service
                .print_receipt("<receipt><p>Mean13 cider</p>"
                               "<barcode encoding='ean13'>5449000000996</barcode></receipt>")
                .body,
            kTrue);
  // The rewrite works on the whole text, not just on the encoding attribute, so the product name
  // "Mean13" is printed as "MEAN13" too.
  const std::string expected = encode_job(
      "<receipt><p>MEAN13 cider</p><barcode encoding='EAN13'>5449000000996</barcode></receipt>");
  std::string got = printed(expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_NE(got.find("MEAN13 cider"), std::string::npos);
  EXPECT_EQ(service.driver()->recorded_status().status, "disconnected");
}

TEST_F(SerialPrinterTest, RootCutIsFollowedByTheTasksOwnCut) {
  Service& service = start();
  const std::string markup = "<receipt cut='true'><p>Cut twice</p></receipt>";
  service.print_receipt(markup);
  const std::string expected = encode_job(markup);
  // One cut comes from the root's attribute and one from the end of the job. The count is taken on
  // the expected bytes, so that the comparison below proves both reached the printer.
  EXPECT_EQ(count(expected, "\x1dVA"), 2u);  // GS V 65: full cut
  expect_printed(expected);
}

TEST_F(SerialPrinterTest, ImageReceiptsArriveByteExact) {
  Service& service = start();
  struct Case {
    const char* what;
    std::string image;  // base64
  };
  const Case cases[] = {{"png", kOnePixelPng}, {"bmp", base64(bmp_image(40, 30))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = service.printer_action({{"action", "print_receipt"}, {"receipt", c.image}});
    EXPECT_EQ(reply.body, kTrue);
    const std::string expected = encode_image_job(c.image);
    EXPECT_NE(expected.find("\x1dv0"), std::string::npos);  // GS v 0 raster
    expect_printed(expected);
  }
  EXPECT_EQ(service.driver()->recorded_status().status, "disconnected");
}

TEST_F(SerialPrinterTest, DrawerPulsesWhateverTheBody) {
  Service& service = start();
  struct Case {
    const char* path;
    const char* content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/hw_proxy/open_cashbox", "", ""},
      {"/hw_proxy/open_cashbox", "text/plain", "open it"},
      {"/hw_proxy/open_cashbox", "application/json", R"({"params":{}})"},
      // The action route ignores a receipt sent with the drawer action.
      {"/hw_proxy/default_printer_action", "application/json",
       R"({"params":{"data":{"action":"cashbox","receipt":"not an image"}}})"},
  };
  const std::string expected = encode_pulses();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto reply = service.request("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kTrue);
    expect_printed(expected);
  }
  // Declared JSON that does not parse is refused, as on every route.
  EXPECT_EQ(service.request("POST", "/hw_proxy/open_cashbox", "{broken", "application/json").status,
            400);
  EXPECT_EQ(service.driver()->recorded_status().status, "disconnected");
}

std::string expected_status_markup(std::string_view templ, std::string_view lines, int port) {
  std::string out(templ);
  // Fills the first %s and then the first %d. Both must be in the template: for a missing one
  // find() gives npos and replace() throws std::out_of_range. The lines go in first, so they must
  // not contain "%d" themselves.
  out.replace(out.find("%s"), 2, lines);
  out.replace(out.find("%d"), 2, std::to_string(port));
  return out;
}

// The paragraphs for the fixture's three interfaces, in the order of its table, with several
// addresses joined by a comma without a space.
constexpr std::string_view kStatusLines =
    "<p>127.0.0.1 (lo)</p><p>192.168.1.20,10.0.0.7 (eth0)</p><p>No IP addr (wlan0)</p>";

TEST_F(SerialPrinterTest, StatusReceiptListsInterfacesAndPort) {
  Service& service = start();
  // The page only shows its button; the button's post prints.
  auto shown = service.request("GET", "/print_status.html", "", "");
  EXPECT_EQ(shown.status, 200);
  EXPECT_THAT(shown.body, HasSubstr("<form method=\"post\" action=\"/print_status.html\">"));
  EXPECT_THAT(shown.body, Not(HasSubstr("has been sent")));
  EXPECT_FALSE(service.driver()->worker_started());
  auto reply = service.request("POST", "/print_status.html", "", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.header("Content-Type"), StartsWith("text/html"));
  EXPECT_THAT(reply.body, HasSubstr("has been sent"));

  const std::string markup =
      "<div align=\"center\"><h4>Tillport Software Status</h4><br/><br/>"
      "<h5>IP Addresses:</h5>" +
      std::string(kStatusLines) + "<br/>Port: 8069</div>";
  EXPECT_EQ(expected_status_markup(kStatusTemplate, kStatusLines, 8069), markup);
  const std::string expected = encode_job(markup);
  std::string got = printed(expected.size());
  EXPECT_TRUE(got == expected);
  for (const char* line : {"Tillport Software Status", "IP Addresses:", "127.0.0.1 (lo)",
                           "192.168.1.20,10.0.0.7 (eth0)", "No IP addr (wlan0)", "Port: 8069"}) {
    EXPECT_NE(got.find(line), std::string::npos) << line;
  }
  EXPECT_NE(got.find("\x1b\x61\x01"), std::string::npos);  // ESC a 1: centred
}

TEST(InterfaceLines, OneParagraphPerInterface) {
  using platform::NetworkInterface;
  struct Case {
    std::vector<NetworkInterface> interfaces;
    std::string lines;
  };
  // No interfaces give an empty text, and an address listed twice is printed twice: nothing is
  // sorted or merged.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"wlan0", {}}}, "<p>No IP addr (wlan0)</p>"},
      {{{"eth0", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}}},
       "<p>192.0.2.1,192.0.2.2,192.0.2.1 (eth0)</p>"},
      // A name that markup would take for a tag still prints as text.
      {{{"br<0>&", {"192.0.2.9"}}}, "<p>192.0.2.9 (br&lt;0&gt;&amp;)</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(interface_lines(c.interfaces), c.lines);
}

TEST_F(SerialPrinterTest, StatusReceiptWithoutServerPortPrintsNothing) {
  Service& service = start(/*with_port=*/false);
  logging::Capture log;
  EXPECT_EQ(service.request("POST", "/print_status.html", "", "").status, 200);
  ASSERT_TRUE(service.wait_for_error());
  EXPECT_THAT(service.driver()->recorded_status().messages.back(), HasSubstr("port"));
  // The next receipt is the first thing the printer sees.
  const std::string markup = "<receipt><p>After</p></receipt>";
  service.print_receipt(markup);
  expect_printed(encode_job(markup));
  EXPECT_THAT(log.text(), HasSubstr(kRule));
}

TEST_F(SerialPrinterTest, StatusReceiptInTheFrenchCatalogue) {
  const std::filesystem::path mo =
      std::filesystem::path(TILLPORT_BINARY_DIR) / "translations/fr/LC_MESSAGES/messages.mo";
  // The compiled catalogue comes from a separate build target, so the test is skipped, not failed,
  // where that has not been built.
  if (!std::filesystem::exists(mo)) GTEST_SKIP() << "build target tillport_translations first";
  Service& service = start();
  install_catalogue(Catalogue::load(mo));
  const std::string translated = translate(kStatusTemplate);
  // If the catalogue had no entry for the template, the rest would merely repeat the English test.
  ASSERT_NE(translated, kStatusTemplate);
  // On the test thread: the catalogue is not meant to change while a
  // worker reads it.
  service.driver()->printstatus();
  // The catalogue is shared by the whole process, so it is emptied again for later tests. The
  // expected markup below uses the copy in `translated` and does not need it any more.
  install_catalogue(Catalogue{});
  const std::string expected = encode_job(expected_status_markup(translated, kStatusLines, 8069));
  std::string got = printed(expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_NE(got.find("Adresses IP :"), std::string::npos);
  EXPECT_NE(got.find("Port : 8069"), std::string::npos);
}

// A receipt that fails is recorded and logged; it leaves what it sent
// before failing, and the next receipt prints whole after it.
TEST_F(SerialPrinterTest, FailedReceiptIsRecordedAndTheNextPrints) {
  Service& service = start();
  struct Case {
    const char* what;
    const char* markup;
  };
  // Besides the markup that cannot be parsed, there are receipts that begin with a good paragraph
  // and fail on a later element, so that some output may already have been sent. Each case needs
  // an error text different from the one before, because a repeated message is not added to the
  // record and the count below would fall behind.
  const Case cases[] = {
      {"malformed markup", "<receipt><p>unclosed</receipt>"},
      {"two roots", "<receipt/><receipt/>"},
      {"a value that is not a number", "<receipt><p>Before</p><value>abc</value></receipt>"},
      {"a qr size that is not a whole number", "<receipt><p>QR</p><qr size='big'>x</qr></receipt>"},
      {"an image that does not decode",
       "<receipt><p>Logo</p><img src='data:image/png;base64,AAAA'/></receipt>"},
  };
  const std::string good = "<receipt><p>Next receipt</p></receipt>";
  // Counts across the cases, as they share one driver: the good receipts in between do not clear
  // the record, so the messages pile up.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::Capture log;
    // Encodes the same markup apart from the service, giving both the bytes sent up to the failure
    // and the error's text.
    const FailedJob failed = encode_failing_job(c.markup);
    ASSERT_FALSE(failed.error.empty());
    // The reply is true even for a receipt that will fail, since it is sent before the worker has
    // printed the job.
    EXPECT_EQ(service.print_receipt(c.markup).body, kTrue);
    EXPECT_EQ(service.print_receipt(good).body, kTrue);
    // Also serves as the wait: once the good receipt has arrived, the job before it has ended and
    // its error can be read.
    expect_printed(failed.bytes + encode_job(good));

    ++failures;
    DriverStatus recorded = service.driver()->recorded_status();
    EXPECT_EQ(recorded.status, "error");
    ASSERT_EQ(recorded.messages.size(), failures);
    EXPECT_EQ(recorded.messages.back(), failed.error);
    bool logged = false;
    // The record must begin with the error's text and a rule and end with a rule. What stands
    // between them is left open, as the trace may vary.
    for (const auto& record : log.records()) {
      if (record.name == "tillport" && record.level == logging::Level::error &&
          record.message.rfind(failed.error + "\n" + kRule + "\n", 0) == 0 &&
          record.message.ends_with(kRule + "\n")) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << log.text();
  }
}

// Receipts whose texts would forge log lines, through the real logger into
// a file: every line of the file is one the service began (a record's
// prefix, or a line of a failure's block: a rule, the failure's type, a
// stack frame), no forged one; and a failed 512 KiB value leaves a few
// kilobytes in the log, not the value.
TEST_F(SerialPrinterTest, TextsOfAReceiptCannotForgeLogLines) {
  test_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "tillport.log";
  logging::configure_from(
      Config::parse("[loggers]\nkeys = root\n[handlers]\nkeys = file\n[formatters]\nkeys = plain\n"
                    "[logger_root]\nlevel = WARNING\nhandlers = file\n"
                    "[handler_file]\nclass = FileHandler\nargs = ('" +
                    file.string() +
                    "', 'w')\nformatter = plain\n"
                    "[formatter_plain]\nformat = %(levelname)s:%(name)s:%(message)s\n"));
  struct Restore {
    ~Restore() { logging::configure_default(); }
  } restore;
  Service& service = start();
  const std::string forged = "&#10;ERROR:tillport:forged";
  const std::string cases[] = {
      "<receipt><p align=\"x" + forged + "\">A</p><value>v1</value></receipt>",
      "<receipt><value>1" + forged + "</value></receipt>",
      "<receipt><barcode encoding=\"x&#13;" + forged + "\">12</barcode></receipt>",
      "<receipt><p>Font</p><value value-decimals=\"2" + forged + "\">1</value></receipt>",
      "<receipt><value>" + std::string(512 << 10, '9') + "x" + forged + "</value></receipt>",
  };
  std::size_t failures = 0;
  for (const std::string& markup : cases) {
    SCOPED_TRACE(markup.substr(0, 80));
    EXPECT_EQ(service.print_receipt(markup).body, kTrue);
    ASSERT_TRUE(service.wait_for_error(++failures))
        << service.driver()->recorded_status().messages.size();
  }
  const std::string log = test_support::read_file(file);
  EXPECT_LT(log.size(), 64u << 10) << "the value went into the log";
  std::istringstream lines(log);
  std::size_t records = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, Not(StartsWith("ERROR:tillport:forged")));
    if (line.starts_with("ERROR:tillport:") || line.starts_with("WARNING:tillport")) {
      ++records;
      continue;
    }
    const bool frame =
        !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) || line.starts_with(" ");
    EXPECT_TRUE(line.empty() || line == kRule || frame || line.starts_with("tillport::"))
        << "a line the service did not begin: " << line;
  }
  EXPECT_EQ(records, std::size(cases) + 1) << log;  // one warning, one error a receipt
  EXPECT_THAT(log, HasSubstr("\\nERROR:tillport:forged"));
}

// A receipt the printer's queue has no room for is refused at once, in the
// form each route's client understands; a body beyond the receipt routes'
// limit is refused before it is parsed. Nothing of either is queued.
TEST_F(SerialPrinterTest, ReceiptsBeyondTheQueueBudgetOrTheBodyLimitAreRefused) {
  service_ = std::make_unique<Service>(
      ini(), facilities_with([&](Facilities& f) { f.network = &network_; }), 20u << 20);
  Service& service = *service_;
  logging::Capture log;
  const std::string receipt = "<receipt><p>" + std::string(2000, 'x') + "</p></receipt>";
  service.driver()->set_queue_budget(1000);  // no receipt fits, the drawer does
  const auto action = [&](const http::Json& data) {
    return service.request("POST", "/hw_proxy/default_printer_action",
                           http::Json{{"params", {{"data", data}}}}.dump());
  };
  const auto refused = service.print_receipt(receipt);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(refused.header("Retry-After").empty());
  EXPECT_EQ(action({{"action", "print_receipt"}, {"receipt", base64(std::string(2000, 'x'))}}).body,
            R"({"jsonrpc":"2.0","result":false})");
  EXPECT_EQ(service.request("POST", "/hw_proxy/open_cashbox").body, kTrue);  // small enough
  EXPECT_THAT(log.text(), HasSubstr("The task receipt is refused: the driver's queue holds"));

  service.driver()->set_queue_budget(ThreadDriver::kQueueBudget);
  const std::string huge = "<receipt><p>" + std::string(kReceiptBodyLimit, 'x') + "</p></receipt>";
  const auto too_large = service.print_receipt(huge);
  EXPECT_EQ(too_large.status, 413) << too_large.body.substr(0, 200);
  EXPECT_EQ(action({{"action", "print_receipt"}, {"receipt", std::string(kReceiptBodyLimit, 'A')}})
                .status,
            413);
  // A receipt within both bounds is taken.
  const std::string largest =
      "<receipt><p>Last</p><p>" + std::string(1u << 20, 'y') + "</p></receipt>";
  EXPECT_EQ(service.print_receipt(largest).body, kTrue);
  ASSERT_TRUE(wait_until([&] { return service.driver()->queued_tasks() == 0; }, 30s));
}

TEST_F(SerialPrinterTest, PrinterUnpluggedAndPluggedBackWorksFromTheNextJob) {
  Service& service = start();
  const std::string first = "<receipt><p>First</p></receipt>";
  service.print_receipt(first);
  expect_printed(encode_job(first));
  EXPECT_EQ(service.status(), status_json("connected", {}));

  // Both the link and the terminal go, so opening the device by its path fails as it would with
  // the cable pulled.
  link_.remove();
  pty_.reset();
  // The status query's failed open is recorded already; the job adds the
  // failure of its first write, so wait for that second message before
  // plugging a printer back in.
  EXPECT_EQ(service.status(), status_json("disconnected", {}));
  service.print_receipt("<receipt><p>Lost</p></receipt>");
  ASSERT_TRUE(service.wait_for_error(2));
  // The first message is the one from the status query, and it must name the path that could not
  // be opened.
  EXPECT_THAT(service.driver()->recorded_status().messages.front(), HasSubstr(link_.path()));

  pty_ = std::make_unique<test::Pty>();
  // The link keeps its name and now leads to the new terminal, so the service finds the printer
  // again without a restart or a change to its configuration.
  link_.point_to(pty_->slave_path());
  EXPECT_EQ(service.status(), status_json("connected", {}));
  const std::string again = "<receipt><p>Plugged back</p></receipt>";
  service.print_receipt(again);
  expect_printed(encode_job(again));
}

// A failed receipt closes the line like any other job, so a printer
// unplugged and plugged back after it takes the next receipt: nothing is
// lost on a stale handle.
TEST_F(SerialPrinterTest, ReceiptAfterAFailedOneReachesThePrinterPluggedBack) {
  Service& service = start();
  service.print_receipt("<receipt><p>broken</receipt>");
  ASSERT_TRUE(service.wait_for_error(1));

  pty_ = std::make_unique<test::Pty>();  // the old printer's end is gone
  link_.point_to(pty_->slave_path());
  const std::string markup = "<receipt><p>On the new printer</p></receipt>";
  service.print_receipt(markup);
  expect_printed(encode_job(markup));
  EXPECT_EQ(service.driver()->recorded_status().messages.size(), 1u);
}

// A line the system refuses to the service's user: the status and the
// record name the device and what to change. The driver is asked directly,
// without a server, since the refusal may have to be met in a forked child
// (support/unprivileged.h) that must not start threads.
TEST(SerialPrinterPermission, RefusedLineSaysWhatToDo) {
  test::Pty pty;
  ASSERT_EQ(::chmod(pty.slave_path().c_str(), 0), 0);
  const auto outcome = test_support::run_unprivileged([&] {
    platform::SerialSettings settings;
    settings.device = pty.slave_path();
    auto driver = make_driver<ESCPOSDriver>(
        std::make_unique<escpos::SerialConnection>(platform::system_serial_ports(), settings),
        ESCPOSDriver::Environment{});
    const auto shown = [](const DriverStatus& status) {
      std::string text = status.status;
      for (const auto& message : status.messages) text += " [" + message + "]";
      return text;
    };
    const std::string status = shown(driver->get_status(Json::object()));
    return status + "\n" + shown(driver->recorded_status());
  });
  if (!outcome) GTEST_SKIP() << "running as root, and cannot become the user nobody";
  const std::string refused = "[no permission to open the serial device " + pty.slave_path() +
                              "; install the package's udev rules or add the service user to "
                              "the group that owns the device]";
  EXPECT_EQ(*outcome, "error " + refused + "\nerror " + refused);
}

TEST_F(SerialPrinterTest, BadRequestsAreRefusedAndQueueNothing) {
  service_ = std::make_unique<Service>(
      ini(), facilities_with([&](Facilities& f) { f.network = &network_; }),
      /*max_request_size=*/4096);
  Service& service = *service_;
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* content_type;
    std::string body;
    int status;
  };
  const std::string receipt_path = "/hw_proxy/print_xml_receipt";
  const std::string action_path = "/hw_proxy/default_printer_action";
  const std::vector<Case> cases = {
      {"not declared JSON", "POST", receipt_path.c_str(), "text/plain",
       R"({"params":{"receipt":"<p>x</p>"}})", 500},
      {"no body", "POST", receipt_path.c_str(), "", "", 500},
      {"malformed JSON", "POST", receipt_path.c_str(), "application/json",
       R"({"params":{"receipt":)", 400},
      {"not UTF-8", "POST", receipt_path.c_str(), "application/json",
       "{\"params\":{\"receipt\":\"\xff\"}}", 400},
      {"nested too deep", "POST", receipt_path.c_str(), "application/json",
       std::string(600, '[') + std::string(600, ']'), 400},
      {"oversized", "POST", receipt_path.c_str(), "application/json",
       R"({"params":{"receipt":")" + std::string(5000, 'x') + R"("}})", 413},
      {"body is a list", "POST", receipt_path.c_str(), "application/json", "[1]", 500},
      {"no params", "POST", receipt_path.c_str(), "application/json", R"({"receipt":"<p/>"})", 500},
      {"params a text", "POST", receipt_path.c_str(), "application/json", R"({"params":"x"})", 500},
      {"no receipt", "POST", receipt_path.c_str(), "application/json", R"({"params":{}})", 500},
      {"receipt a number", "POST", receipt_path.c_str(), "application/json",
       R"({"params":{"receipt":5}})", 500},
      {"receipt null", "POST", receipt_path.c_str(), "application/json",
       R"({"params":{"receipt":null}})", 500},
      {"receipt a list", "POST", receipt_path.c_str(), "application/json",
       R"({"params":{"receipt":["<p/>"]}})", 500},
      {"method not listed", "DELETE", receipt_path.c_str(), "application/json",
       R"({"params":{"receipt":"<p/>"}})", 405},
      {"no data", "POST", action_path.c_str(), "application/json", R"({"params":{}})", 500},
      {"data a text", "POST", action_path.c_str(), "application/json",
       R"({"params":{"data":"cashbox"}})", 500},
      {"no action", "POST", action_path.c_str(), "application/json",
       R"({"params":{"data":{"receipt":"AAAA"}}})", 500},
      {"print_receipt without receipt", "POST", action_path.c_str(), "application/json",
       R"({"params":{"data":{"action":"print_receipt"}}})", 500},
      {"receipt image not a text", "POST", action_path.c_str(), "application/json",
       R"({"params":{"data":{"action":"print_receipt","receipt":{}}}})", 500},
      {"drawer route, method not listed", "DELETE", "/hw_proxy/open_cashbox", "", "", 405},
      {"status page, method not listed", "PUT", "/print_status.html", "", "", 405},
  };
  for (const auto& c : cases) {
    auto reply = service.request(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
  }
  // An action the driver does not know, of any type, is answered but does nothing.
  EXPECT_EQ(service.printer_action({{"action", "print_pdf"}, {"receipt", "AAAA"}}).body, kTrue);
  EXPECT_EQ(service.printer_action({{"action", 7}, {"receipt", "AAAA"}}).body, kTrue);
  EXPECT_EQ(service.printer_action({{"action", nullptr}}).body, kTrue);
  // Raw data that is not Base64 is refused before anything is queued: sent
  // as it is, it would print as garbage or set the printer in a mode.
  EXPECT_EQ(service.printer_action({{"action", ""}, {"document", "\x1b@ not base64"}}).body,
            kFalse);
  EXPECT_EQ(service.printer_action({{"action", ""}, {"document", "QUJ"}}).body, kFalse);
  EXPECT_EQ(service.printer_action({{"action", ""}, {"document", 42}}).body, kFalse);

  EXPECT_FALSE(service.driver()->worker_started());
  EXPECT_EQ(service.driver()->queued_tasks(), 0u);
  EXPECT_EQ(pty_->read_for(200ms), "");
  // And the service goes on serving.
  EXPECT_EQ(service.request("POST", "/hw_proxy/handshake", "{}").body, kTrue);
  const std::string markup = "<receipt><p>Still printing</p></receipt>";
  service.print_receipt(markup);
  expect_printed(encode_job(markup));
}

// Receipts queued one after another print whole and in order, while status
// queries on other threads open and close the same line in between.
TEST_F(SerialPrinterTest, ReceiptsPrintInOrderWhileStatusIsAsked) {
  Service& service = start();
  std::atomic<int> not_connected{0};
  std::jthread poller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The line is never seen busy: while a job holds it the status comes
      // from the job, which is printing, and between jobs from the printer.
      if (service.status() != status_json("connected", {})) ++not_connected;
    }
  });
  std::string expected;
  const std::string receipt = read_fixture("client-receipt.xml");
  for (int i = 0; i < 6; ++i) {
    const std::string markup =
        i % 2 ? receipt : "<receipt><p>Receipt " + std::to_string(i) + "</p></receipt>";
    EXPECT_EQ(service.print_receipt(markup).body, kTrue);
    expected += encode_job(markup);
  }
  expect_printed(expected);
  poller.request_stop();
  poller.join();
  EXPECT_EQ(not_connected, 0);
  EXPECT_EQ(service.driver()->recorded_status().status, "disconnected");
}

// --- loading -----------------------------------------------------------

struct LoadFailureCase {
  const char* what;
  std::string section;
  std::string named;  // the key the error names
};

TEST(EscposDriverLoading, MissingKeysStopTheLoadNamingTheKey) {
  const std::string serial_keys[] = {"serial_device_name = /dev/ttyS0\n",
                                     "serial_baudrate = 9600\n", "serial_bytesize = 8\n",
                                     "serial_timeout = 1\n"};
  const char* serial_names[] = {"serial_device_name", "serial_baudrate", "serial_bytesize",
                                "serial_timeout"};
  std::vector<LoadFailureCase> cases;
  for (int missing = 0; missing < 4; ++missing) {
    std::string section = "device_type = serial\n";
    for (int k = 0; k < 4; ++k) {
      if (k != missing) section += serial_keys[k];
    }
    cases.push_back({serial_names[missing], section, serial_names[missing]});
  }
  cases.push_back({"baud rate not a number",
                   "device_type = serial\nserial_device_name = /dev/ttyS0\nserial_baudrate = "
                   "fast\nserial_bytesize = 8\nserial_timeout = 1\n",
                   "serial_baudrate"});
  cases.push_back(
      {"win32 without printer_name or printer_names", "device_type = win32\n", "printer_names"});

  test::FakeSpooler spooler;
  test::FakeNetworkInterfaces network;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config =
        Config::parse("[application]\ndrivers = escpos_driver\n[escpos_driver]\n" + c.section);
    http::App app;
    DriverRegistry drivers;
    PluginContext context{config, app, drivers, facilities_with([&](Facilities& f) {
                            f.spooler = &spooler;
                            f.network = &network;
                          })};
    try {
      load_plugins(context);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
    EXPECT_EQ(drivers.size(), 0u);
    EXPECT_FALSE(app.has_route("/hw_proxy/print_xml_receipt"));
  }
}

TEST(EscposDriverLoading, Win32WithoutSpoolerPrintsTheNoticeAndRegistersNothing) {
  Config config = Config::parse(
      "[application]\ndrivers = escpos_driver\n[escpos_driver]\ndevice_type = win32\n");
  http::App app;
  DriverRegistry drivers;
  PluginContext context{config, app, drivers,
                        facilities_with([](Facilities& f) { f.spooler = nullptr; })};
  StdoutCapture out;
  load_plugins(context);
  const std::string text = out.text();
  EXPECT_THAT(text, StartsWith("ESCPOS: "));
  EXPECT_TRUE(text.ends_with("library not installed\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(drivers.size(), 0u);
  for (const char* path : {"/hw_proxy/print_xml_receipt", "/hw_proxy/default_printer_action",
                           "/hw_proxy/open_cashbox", "/print_status.html"}) {
    EXPECT_FALSE(app.has_route(path)) << path;
  }
}

// A long receipt on a printer that drains slowly (about 1 KB/s, a 9600-baud
// line): status requests answer at once from the running job, show a
// printer that stops taking data, and the receipt arrives whole.
TEST_F(SerialPrinterTest, StatusAnswersAtOnceWhileALongReceiptPrints) {
  service_ = std::make_unique<Service>(
      ini(true, /*timeout=*/20), facilities_with([&](Facilities& f) { f.network = &network_; }));
  Service& service = *service_;
  std::string markup = "<receipt>";
  for (int i = 0; i < 800; ++i) {
    markup += "<p>Line " + std::to_string(i) + " of a long receipt, printed slowly</p>";
  }
  markup += "</receipt>";
  const std::string expected = encode_job(markup);
  ASSERT_GT(expected.size(), 30'000u);

  std::mutex mutex;  // guards got
  std::string got;
  std::atomic<bool> paused{false};
  std::atomic<bool> fast{false};
  const auto received = [&] {
    std::lock_guard lock(mutex);
    return got.size();
  };
  // Declared last: stopped and joined before what it writes to goes.
  std::jthread printer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (paused) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const std::string chunk = pty_->read_some(100ms);
      {
        std::lock_guard lock(mutex);
        got += chunk;
      }
      // About 1 KB/s: a millisecond for each byte taken.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(chunk.size());
      while (!fast && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
  });

  service.print_receipt(markup);
  ASSERT_TRUE(wait_until([&] { return received() > 0; }));
  // The job has half a minute of paper to go: a status request that waited
  // for it would take that long. The median keeps a loaded machine's odd
  // slow request from failing the test.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.status(), status_json("connected", {}));
    took.push_back(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_LT(received(), expected.size()) << "the receipt went out before status was asked";
  std::sort(took.begin(), took.end());
  // Kept in the XML report (--gtest_output=xml) for the record.
  RecordProperty(
      "status_median_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took[2]).count()));
  RecordProperty(
      "status_slowest_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took.back()).count()));
  EXPECT_LT(took[2], 100ms) << "status waited for the job";
  EXPECT_LT(took.back(), 2s) << "status waited for the job";

  paused = true;
  EXPECT_TRUE(wait_until(
      [&] { return service.status() == status_json("connecting", {ESCPOSDriver::kNotTakingData}); },
      10s));
  fast = true;
  paused = false;
  ASSERT_TRUE(wait_until([&] { return received() >= expected.size(); }, 60s));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(got == expected) << "the receipt arrived changed";
  }
  EXPECT_TRUE(wait_until([&] { return service.status() == status_json("connected", {}); }));
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
}

// The printer goes away while a write waits on a full line: the job fails
// and is recorded, and the receipt after it reaches the printer plugged
// back, whole.
TEST_F(SerialPrinterTest, PrinterGoneWhileAWriteWaitsFailsOnlyThatJob) {
  Service& service = start();
  std::string markup = "<receipt>";
  for (int i = 0; i < 800; ++i) markup += "<p>Line " + std::to_string(i) + " nobody reads</p>";
  markup += "</receipt>";
  service.print_receipt(markup);
  // Nobody reads: the line fills and the write waits; then the far side
  // closes.
  ASSERT_TRUE(wait_until([&] {
    return service.status() == status_json("connecting", {ESCPOSDriver::kNotTakingData});
  }));
  link_.remove();
  pty_.reset();
  ASSERT_TRUE(service.wait_for_error(1));

  pty_ = std::make_unique<test::Pty>();
  link_.point_to(pty_->slave_path());
  const std::string again = "<receipt><p>After the failure</p></receipt>";
  service.print_receipt(again);
  expect_printed(encode_job(again));
}

TEST(EscposDriverLoading, RegistersDriverAndRoutes) {
  test::FakeNetworkInterfaces network;
  // The device does not exist, yet the load succeeds: the line is not needed until a job or a
  // status query uses it.
  Service service(
      "[escpos_driver]\ndevice_type = serial\nserial_device_name = /nonexistent\n"
      "serial_baudrate = 9600\nserial_bytesize = 8\nserial_timeout = 1\n",
      facilities_with([&](Facilities& f) { f.network = &network; }));
  ASSERT_NE(service.driver(), nullptr);
  // The device type in the configuration decides the class of the connection, and the cast gives
  // null for another one.
  EXPECT_NE(dynamic_cast<escpos::SerialConnection*>(&service.driver()->connection()), nullptr);
  EXPECT_EQ(service.driver()->get_vendor_product(), "escpos-icon");
  for (const char* path : {"/hw_proxy/print_xml_receipt", "/hw_proxy/default_printer_action",
                           "/hw_proxy/open_cashbox", "/print_status.html"}) {
    EXPECT_TRUE(service.app().has_route(path)) << path;
  }
  // A line that cannot be opened: disconnected, and the open's failure
  // recorded.
  EXPECT_EQ(service.status(), status_json("disconnected", {}));
  DriverStatus recorded = service.driver()->recorded_status();
  EXPECT_EQ(recorded.status, "error");
  ASSERT_EQ(recorded.messages.size(), 1u);
  EXPECT_THAT(recorded.messages[0], HasSubstr("/nonexistent"));
}

}  // namespace
}  // namespace tillport::plugins
