// The customer display end to end: HTTP request in, bytes out on a
// pseudo-terminal that plays the display, through the plugin, its driver's
// worker and the display library.
#include "plugins/display_driver.h"
#include "plugins/display_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/http_app.h"
#include "core/logging.h"
#include "customer_display/models.h"
#include "plugins/display_plugin.h"
#include "plugins/loader.h"
#include "support/debug_logging.h"
#include "support/display_simulator.h"
#include "support/fake_serial_ports.h"
#include "support/fake_usb.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/pty.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The whole body, compared byte for byte. send_text puts an id of 7 in the request, and the reply
// does not repeat it.
constexpr std::string_view kTrue = R"({"jsonrpc":"2.0","result":true})";
// The length is given because the third byte is a null: built from the literal alone, the string
// would end after two bytes.
const std::string kBixolonSetup("\x1f\x43\x00\x0c", 4);  // cursor off, clear

using test_support::wait_until;

// The screens of a bixolon stream, one per message.
std::vector<Lines> messages_shown(std::string_view stream) {
  std::vector<Lines> out;
  // Each message starts with the setup bytes, so they serve as the separator. Bytes before the
  // first setup are passed over, and a stream without one gives an empty list.
  for (std::size_t at = stream.find(kBixolonSetup); at != std::string_view::npos;) {
    // The search starts behind the current setup, or it would find the same one again. For the
    // last message it gives npos, and the substr below then runs to the end of the stream.
    const std::size_t next = stream.find(kBixolonSetup, at + kBixolonSetup.size());
    out.push_back(test::decode_screen(stream.substr(at, next - at)).rows);
    at = next;
  }
  return out;
}

using test_support::DebugLogging;

// The plugins display_driver and odoo8 loaded from `section` (the body of
// [display_driver], or "" for none) into an App on a loopback port, with a
// fake USB bus and a fake port list; opens reach the system's ports.
class Service {
 public:
  Service(const std::string& section, test::FakeSerialPorts& ports, test::FakeUsbBus& usb)
      : config_(Config::parse("[application]\ndrivers = display_driver,odoo8\n" +
                              (section.empty() ? std::string() : "[display_driver]\n" + section))) {
    Facilities facilities = Facilities::system();
    facilities.serial = &ports;
    facilities.usb = &usb;
    facilities.templates = std::filesystem::path(TILLPORT_SOURCE_DIR) / "templates";
    PluginContext context{config_, app_, drivers_, facilities};
    load_plugins(context);
    // Started after the plugins have put their routes into the App, so the first request already
    // finds them.
    server_ = std::make_unique<test_support::RunningServer>(app_);
  }
  ~Service() { server_.reset(); }

  // Gives null when no driver is registered as "display" or when it is of another type. Most
  // callers dereference the result directly, which holds once the plugin has loaded.
  DisplayDriver* driver() const { return dynamic_cast<DisplayDriver*>(drivers_.find("display")); }
  const DriverRegistry& drivers() const { return drivers_; }

  test_support::HttpReply request(std::string_view method, std::string_view target,
                                  std::string_view body = {},
                                  std::string_view content_type = "application/json") {
    test_support::HttpHeaders headers;
    // An empty content type leaves the header out, which is how the tests post to the status page
    // the way a form without fields would.
    if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
    return test_support::http_request("127.0.0.1", server_->port(), method, target, body, headers);
  }

  // Posts `text_to_display` as the client does: a text holding JSON.
  test_support::HttpReply send_text(const std::string& text_to_display,
                                    std::string_view method = "POST") {
    // The lines are encoded twice: the list {"AB", "CD"} first becomes the text ["AB","CD"], and
    // that text is then a string value inside the request. A list placed there directly is refused
    // with 400, as the malformed cases show.
    http::Json body = {{"jsonrpc", "2.0"},
                       {"method", "call"},
                       {"id", 7},
                       {"params", {{"text_to_display", text_to_display}}}};
    return request(method, "/hw_proxy/send_text_customer_display", body.dump());
  }
  test_support::HttpReply send_lines(const Lines& lines, std::string_view method = "POST") {
    return send_text(http::Json(lines).dump(), method);
  }

  http::Json status() {
    auto reply = request("POST", "/hw_proxy/status_json", R"({"params":{}})");
    // Any other reply comes back as an object with its HTTP status, so a failed comparison shows
    // the number.
    if (reply.status != 200) return {{"http_status", reply.status}};
    return http::Json::parse(reply.body)["result"]["display"];
  }

  bool wait_for_error(std::size_t messages = 1) const {
    // The worker records a failure on its own thread, after the request has been answered, so the
    // status is polled. Reading it once right after the reply could still show the old one.
    return wait_until([&] {
      const DriverStatus status = driver()->recorded_status();
      return status.status == "error" && status.messages.size() >= messages;
    });
  }

 private:
  Config config_;
  http::App app_;
  DriverRegistry drivers_;
  std::unique_ptr<test_support::RunningServer> server_;
};

std::string section_for(const std::string& device, const std::string& extra = "") {
  // The three device keys are required even when they say nothing. Zero for rate and timeout
  // leaves both to the library's defaults, 9600 and 0.05, which a test below checks.
  return "device_name = " + device + "\ndevice_rate = 0\ndevice_timeout = 0\n" + extra;
}

// ---------------------------------------------------------------------------
// Configuration

TEST(DisplayConfiguration, MapLeavesOutEmptyAndZeroValues) {
  struct Case {
    const char* name;
    std::string section;
    customer_display::DriverConfig map;
    std::string model;
  };
  const std::string name(customer_display::kDeviceNameKey), rate(customer_display::kDeviceRateKey),
      timeout(customer_display::kDeviceTimeoutKey);
  // A zero is left out in whatever way it is written, so 0.0 goes the same way as 0, while "auto"
  // is handed on as it stands. An absent driver_name means bixolon, but an empty one gives an
  // empty name, and the model is then chosen from the USB bus.
  const Case cases[] = {
      {"all given",
       "device_name = /dev/ttyS1\ndevice_rate = 19200\ndevice_timeout = 0.2\ndriver_name = labau\n",
       {{name, "/dev/ttyS1"}, {rate, "19200"}, {timeout, "0.2"}},
       "labau"},
      {"empty and zeros", "device_name =\ndevice_rate = 0\ndevice_timeout = 0\n", {}, "bixolon"},
      {"decimal zero", "device_name =\ndevice_rate = 0\ndevice_timeout = 0.0\n", {}, "bixolon"},
      {"auto handed on",
       "device_name = auto\ndevice_rate = 0\ndevice_timeout = 1.5\n",
       {{name, "auto"}, {timeout, "1.5"}},
       "bixolon"},
      {"driver_name empty: USB chooses",
       "device_name =\ndevice_rate = 9600\ndevice_timeout = 0\ndriver_name =\n",
       {{rate, "9600"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = Config::parse("[display_driver]\n" + c.section);
    EXPECT_EQ(display_config_map(config), c.map);
    EXPECT_EQ(display_model_name(config), c.model);
  }
}

TEST(DisplayConfiguration, FaultsStopLoading) {
  struct Case {
    const char* name;
    std::string ini;  // after [application]
    std::string message_part;
  };
  // Where a value cannot be read as a number, the message has to quote that value, such as "fast".
  // Where it is missing, empty or negative, the message has to name the key.
  const Case cases[] = {
      {"no section", "", "display_driver"},
      {"no device_name", "[display_driver]\ndevice_rate = 0\ndevice_timeout = 0\n", "device_name"},
      {"no device_rate", "[display_driver]\ndevice_name =\ndevice_timeout = 0\n", "device_rate"},
      {"no device_timeout", "[display_driver]\ndevice_name =\ndevice_rate = 0\n", "device_timeout"},
      {"rate not a number",
       "[display_driver]\ndevice_name =\ndevice_rate = fast\ndevice_timeout = 0\n", "fast"},
      {"rate empty", "[display_driver]\ndevice_name =\ndevice_rate =\ndevice_timeout = 0\n",
       "device_rate"},
      {"rate negative",
       "[display_driver]\ndevice_name =\ndevice_rate = -9600\ndevice_timeout = 0\n", "device_rate"},
      {"timeout not a number",
       "[display_driver]\ndevice_name =\ndevice_rate = 0\ndevice_timeout = soon\n", "soon"},
      {"timeout empty", "[display_driver]\ndevice_name =\ndevice_rate = 0\ndevice_timeout =\n",
       "device_timeout"},
      {"timeout negative",
       "[display_driver]\ndevice_name =\ndevice_rate = 0\ndevice_timeout = -1\n", "device_timeout"},
      {"unknown model",
       "[display_driver]\ndevice_name =\ndevice_rate = 0\ndevice_timeout = 0\ndriver_name = foo\n",
       "The driver foo do not exist. Available driver : ['bixolon', 'labau', 'epson']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = Config::parse("[application]\ndrivers = display_driver\n" + c.ini);
    // Each case gets its own App, registry and fakes, so the count of zero drivers at the end
    // speaks for this case alone.
    http::App app;
    DriverRegistry drivers;
    test::FakeSerialPorts ports;
    test::FakeUsbBus usb;
    Facilities facilities = Facilities::system();
    facilities.serial = &ports;
    facilities.usb = &usb;
    PluginContext context{config, app, drivers, facilities};
    try {
      load_plugins(context);
      // Reached only if loading did not throw. Without this line a faulty configuration that was
      // accepted could pass unnoticed, as the checks in the handler would not run.
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
    EXPECT_EQ(drivers.size(), 0u);
  }
}

TEST(DisplayConfiguration, ModelFromNameOrAttachedDevice) {
  struct Case {
    const char* name;
    std::string extra;
    std::string model;
  };
  const Case cases[] = {
      {"no driver_name: bixolon whatever is attached", "", "bixolon"},
      {"driver_name empty: the attached Epson", "driver_name =\n", "epson"},
      {"driver_name labau", "driver_name = labau\n", "labau"},
  };
  test::FakeSerialPorts ports;
  test::FakeUsbBus usb;
  // The same device is attached in all three cases, so what differs is the configuration: it is
  // taken into account only where driver_name is present and empty.
  usb.add_device(0x1208, 0x0780);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(section_for("/dev/ttyUSB0", c.extra), ports, usb);
    ASSERT_NE(service.driver(), nullptr);
    const customer_display::AbstractDriver& model = *service.driver()->driver();
    const bool epson = dynamic_cast<const customer_display::EpsonDriver*>(&model) != nullptr;
    const bool labau = dynamic_cast<const customer_display::LabauDriver*>(&model) != nullptr;
    // The model is told by its type. Bixolon is what remains when neither cast succeeds, so it is
    // not tested for directly.
    EXPECT_EQ(epson ? "epson" : labau ? "labau" : "bixolon", c.model);
    // The same value is expected whichever model was chosen.
    EXPECT_EQ(service.driver()->get_vendor_product(), http::Json("1504_11"));
    // Defaults of the library for the left-out keys.
    EXPECT_EQ(model.device_name(), "/dev/ttyUSB0");
    EXPECT_EQ(model.device_rate(), 9600);
    EXPECT_DOUBLE_EQ(model.device_timeout(), 0.05);
  }
}

// ---------------------------------------------------------------------------
// Sending text

class DisplayOnPty : public ::testing::Test {
 protected:
  // The service opens the link and not the pseudo-terminal itself. Its path stays the same while
  // the terminal behind it changes, as with a device plugged back in under its old name.
  DisplayOnPty() { link_.point_to(pty_->slave_path()); }

  Service& start(const std::string& extra = "") {
    service_ = std::make_unique<Service>(section_for(link_.path(), extra), ports_, usb_);
    return *service_;
  }

  // The display goes away with its device node, and comes back.
  void unplug() {
    // The simulator was built on the terminal, so it goes first. The link is removed as well, so
    // that opening the configured path fails.
    display_.reset();
    pty_.reset();
    link_.remove();
  }
  void plug() {
    pty_ = std::make_unique<test::Pty>();
    // The new simulator starts with nothing received, so after plug() the bytes and screens are
    // counted from zero and anything sent earlier does not appear.
    display_ = std::make_unique<test::DisplaySimulator>(*pty_);
    link_.point_to(pty_->slave_path());
  }

  test::DeviceLink link_{"ttyUSB7"};
  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  std::unique_ptr<test::DisplaySimulator> display_ =
      std::make_unique<test::DisplaySimulator>(*pty_);
  test::FakeSerialPorts ports_;
  test::FakeUsbBus usb_;
  std::unique_ptr<Service> service_;  // last: stopped before the display goes
};

TEST_F(DisplayOnPty, TextArrivesByteExactForEveryMethod) {
  Service& service = start();
  // The simulator keeps all that it has received, so the expected bytes grow by one message for
  // each method. Comparing the whole stream also shows that nothing came in between.
  std::string expected;
  for (const char* method : {"POST", "GET", "PUT"}) {
    SCOPED_TRACE(method);
    auto reply = service.send_lines({"AB", "CD"}, method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kTrue);
    expected += kBixolonSetup + "AB" + std::string("\x1f\x24\x01\x02", 4) + "CD";
    EXPECT_TRUE(display_->wait_for_bytes(expected.size()));
    EXPECT_EQ(display_->received(), expected);
  }
  // A successful message leaves the recorded status as it was at the start. That status tells of
  // the worker's failures; whether the display is present is asked for separately, through the
  // status request.
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
}

TEST_F(DisplayOnPty, MessagesShownInOrderEachReplacingTheLast) {
  Service& service = start();
  EXPECT_EQ(service.send_lines({"Coffee", "2.50"}).body, kTrue);
  EXPECT_EQ(service.send_lines({"Total", "4.00"}).body, kTrue);
  EXPECT_EQ(service.send_lines({}).body, kTrue);  // blank
  EXPECT_EQ(service.send_lines({"Crème brûlée"}).body, kTrue);
  // The 4 is the place of this message in the stream. The accented letters arrive as plain ones,
  // since the display shows "Creme brulee".
  EXPECT_TRUE(display_->wait_for_screen({"Creme brulee"}, 4));
  // The empty list still sends a message, a screen without rows, which is how the display is
  // blanked.
  EXPECT_EQ(messages_shown(display_->received()),
            (std::vector<Lines>{{"Coffee", "2.50"}, {"Total", "4.00"}, {}, {"Creme brulee"}}));
}

// The order of the customer screen: its last line and its total, each row
// fitted to the display's 20 columns as the display will show it.
TEST_F(DisplayOnPty, OrderShowsItsLastLineAndTotalThenBlanks) {
  Service& service = start();
  // "ß" shows as two letters and "€", which the display has not, as "?":
  // the rows are fitted to what it shows.
  ASSERT_TRUE(service.driver()->push_task(
      "show_order",
      {{"name", "Weißbier vom Fass, 0,5 l"}, {"price", "4,80 €"}, {"total", "1 205,40 €"}}));
  // A null in place of an order blanks the display.
  ASSERT_TRUE(service.driver()->push_task("show_order", nullptr));
  ASSERT_TRUE(display_->wait_for_screen({}, 2));
  EXPECT_EQ(messages_shown(display_->received()),
            (std::vector<Lines>{{"Weissbier vom 4,80 ?", "TOTAL     1 205,40 ?"}, {}}));
}

TEST(OrderRows, FitTheColumnsNameLeftAmountRight) {
  struct Case {
    const char* what;
    OrderRows order;
    std::vector<std::string> rows;
  };
  // The conversion to what the display shows is a parameter; here it returns the text unchanged,
  // so the cases test the fitting alone.
  const auto same = [](std::string_view text) { return std::string(text); };
  // The long name keeps 14 characters, because 14, a space and the five of "12.40" make 20. The
  // amount of 24 characters loses its first four and leaves no room for the name. Without an
  // amount the name is padded to the full 20 columns.
  const std::vector<Case> cases = {
      {"short", {"Tea", "2.50", "7.50"}, {"Tea             2.50", "TOTAL           7.50"}},
      {"long name cut before the price",
       {"Pain au chocolat aux amandes", "12.40", "12.40"},
       {"Pain au chocol 12.40", "TOTAL          12.40"}},
      {"no line yet", {"", "", "0.00"}, {"                    ", "TOTAL           0.00"}},
      {"amount wider than the row keeps its last digits",
       {"X", "123456789012345678901.00", "1.00"},
       {"56789012345678901.00", "TOTAL           1.00"}},
      {"no price",
       {"Discount applied", "", "9.00"},
       {"Discount applied    ", "TOTAL           9.00"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_rows(c.order, kOrderColumns, same), c.rows) << c.what;
  }
}

// What the client may get wrong: each answered as it should be, nothing
// half-written, and the next message shows.
TEST_F(DisplayOnPty, MalformedTextsAndTheNextMessage) {
  struct Case {
    const char* name;
    std::string body;
    int http_status;
    std::string failure;  // the worker's recorded failure; empty: none queued
  };
  // Takes any JSON value, so a case can put a list where a text belongs.
  auto body_with = [](const http::Json& text) {
    return http::Json{{"params", {{"text_to_display", text}}}}.dump();
  };
  // The request is judged in two places. If the value is missing, is not a text or does not parse
  // as JSON, the route answers 400 and queues nothing. If it parses but is not a list of texts,
  // the answer is already true and the failure is recorded later by the worker.
  const Case cases[] = {
      {"not JSON", body_with("[\"AB\", \"CD\""), 400, ""},
      {"not a text", body_with(http::Json::array({"AB", "CD"})), 400, ""},
      {"nested too deep", body_with(std::string(600, '[') + std::string(600, ']')), 400, ""},
      {"no text_to_display", R"({"params":{"text":"[]"}})", 400, ""},
      {"no params", R"({"text_to_display":"[]"})", 400, ""},
      {"params not an object", R"({"params":["[]"]})", 400, ""},
      {"a JSON text, not a list", body_with("\"AB\""), 200, "lines should be a list"},
      {"a JSON object", body_with(R"({"top":"AB"})"), 200, "lines should be a list"},
      {"a list holding a number", body_with(R"(["AB", 3])"), 200,
       "lines should be a list of texts"},
      {"a list holding a list", body_with(R"([["AB"]])"), 200, "lines should be a list of texts"},
  };
  Service& service = start();
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembered so that the check at the end of the loop can look at just the bytes that came
    // after this case's request.
    const std::string before = display_->received();
    auto reply = service.request("POST", "/hw_proxy/send_text_customer_display", c.body);
    EXPECT_EQ(reply.status, c.http_status) << reply.body;
    if (c.failure.empty()) {
      EXPECT_NE(reply.body, kTrue);
    } else {
      EXPECT_EQ(reply.body, kTrue);
      EXPECT_TRUE(wait_until([&] {
        const auto status = service.driver()->recorded_status();
        return !status.messages.empty() && status.messages.back() == c.failure;
      })) << ::testing::PrintToString(service.driver()->recorded_status().messages);
      EXPECT_EQ(service.driver()->recorded_status().status, "error");
    }
    // The next message shows, and is all that arrived since.
    EXPECT_EQ(service.send_lines({c.name}).body, kTrue);
    ++shown;
    // Only good messages add to the count, so a malformed one that drew a screen of its own would
    // put the numbering out.
    EXPECT_TRUE(display_->wait_for_screen({c.name}, static_cast<int>(shown)));
    // The new bytes are exactly the follow-up message. Had the worker sent "AB" before it met the
    // number 3 in the list, that would show up here.
    EXPECT_EQ(display_->received().substr(before.size()), kBixolonSetup + c.name);
    EXPECT_EQ(service.driver()->queued_tasks(), 0u);
  }
}

TEST_F(DisplayOnPty, UnpluggedBetweenTwoMessages) {
  // The capture starts before the service and outlives the checks, so it holds what the worker
  // writes from its own thread.
  logging::Capture log;
  Service& service = start();
  EXPECT_EQ(service.send_lines({"Before"}).body, kTrue);
  EXPECT_TRUE(display_->wait_for_screen({"Before"}));

  unplug();
  EXPECT_EQ(service.send_lines({"Lost"}).body, kTrue);  // queued: the answer comes first
  ASSERT_TRUE(service.wait_for_error());
  const DriverStatus failed = service.driver()->recorded_status();
  ASSERT_EQ(failed.messages.size(), 1u);
  EXPECT_THAT(failed.messages[0], HasSubstr(link_.path()));
  EXPECT_THAT(log.text(), HasSubstr("Exception in serial connection: " + failed.messages[0]));
  // The worker logs the failure with its trace once it has recorded it.
  EXPECT_TRUE(wait_until([&] {
    // The trace is recognised by the failure's text followed by a line of 60 dashes.
    return log.text().find(failed.messages[0] + "\n" + std::string(60, '-')) != std::string::npos;
  })) << log.text();

  plug();
  EXPECT_EQ(service.send_lines({"Back"}).body, kTrue);
  EXPECT_TRUE(display_->wait_for_screen({"Back"}));
  // The bytes come from the new simulator, and "Lost" is not among them: a message that failed is
  // dropped and not sent again when the display returns.
  EXPECT_EQ(display_->received(), kBixolonSetup + "Back");
}

// The status sequence on the display, and a text sent while it plays,
// shown after its last screen.
TEST_F(DisplayOnPty, StatusSequenceThenTextSentMeanwhile) {
  Service& service = start();
  // The page only shows its button; the button's post starts the screens.
  auto shown = service.request("GET", "/display_status.html", "", "");
  EXPECT_THAT(shown.body, HasSubstr("<form method=\"post\" action=\"/display_status.html\">"));
  // Showing the page gives the driver nothing to do, so its worker has not even been started.
  EXPECT_FALSE(service.driver()->worker_started());
  const auto start_time = Clock::now();
  auto page = service.request("POST", "/display_status.html", "", "");
  EXPECT_LT(Clock::now() - start_time, 2s);  // answered while the sequence plays
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.header("Content-Type"), StartsWith("text/html"));
  EXPECT_THAT(page.body, HasSubstr("Customer display test"));

  EXPECT_TRUE(display_->wait_for_screen({"Tillport", "By"}));
  // The first time is taken here; the loop and the line after it add one for each later screen,
  // and "Meanwhile" makes the sixth. With five screens there are thus five gaps to measure.
  std::vector<Clock::time_point> shown_at{Clock::now()};
  // Sent during the first screen's pause of 2 s. It is accepted at once but waits in the queue
  // until the sequence is through, so it must come out sixth.
  EXPECT_EQ(service.send_lines({"Meanwhile"}).body, kTrue);
  const auto& screens = status_screens();
  for (std::size_t i = 1; i < screens.size(); ++i) {
    ASSERT_TRUE(display_->wait_for_screen({screens[i].top, screens[i].bottom},
                                          static_cast<int>(i + 1), 30s));
    shown_at.push_back(Clock::now());
  }
  ASSERT_TRUE(display_->wait_for_screen({"Meanwhile"}, 6, 60s));
  shown_at.push_back(Clock::now());
  EXPECT_GE(Clock::now() - start_time, 11500ms);
  // Each screen stays for its own pause (2 s, 1.5 s three times, 5 s), not
  // another screen's: the bounds leave room for a loaded machine but not
  // for a pause of the wrong screen.
  for (std::size_t i = 0; i < screens.size(); ++i) {
    SCOPED_TRACE(screens[i].top);
    const auto gap = shown_at[i + 1] - shown_at[i];
    // The start of a screen may be noticed late, which makes the gap after it look shorter, hence
    // the 200 ms. A pause of 2 s passes between 1.8 s and 3 s, so a pause of 1.5 s in its place is
    // caught.
    EXPECT_GE(gap, screens[i].pause - 200ms);
    EXPECT_LT(gap, screens[i].pause + 1000ms);
  }

  std::vector<Lines> expected;
  for (const StatusScreen& screen : status_screens())
    expected.push_back({screen.top, screen.bottom});
  expected.push_back({"Meanwhile"});
  EXPECT_EQ(messages_shown(display_->received()), expected);
  EXPECT_EQ(service.driver()->recorded_status().status, "disconnected");
}

TEST(StatusScreens, FitATwentyColumnDisplayAndLastElevenAndAHalfSeconds) {
  const auto& screens = status_screens();
  ASSERT_EQ(screens.size(), 5u);
  EXPECT_EQ(std::string(screens.front().top), "Tillport");
  EXPECT_EQ(std::string(screens.front().bottom), "By");
  EXPECT_EQ(std::string(screens.back().top), "Status:");
  EXPECT_EQ(std::string(screens.back().bottom), "OK");
  std::chrono::milliseconds total{0};
  for (const auto& screen : screens) {
    // size() counts bytes, which equals columns as long as the screens use plain ASCII.
    EXPECT_LE(std::string_view(screen.top).size(), 20u);
    EXPECT_LE(std::string_view(screen.bottom).size(), 20u);
    total += screen.pause;
  }
  // 2 s, three times 1.5 s and 5 s. The sequence test above uses the same total as its lower
  // bound.
  EXPECT_EQ(total, 11500ms);
}

TEST_F(DisplayOnPty, StatusSequenceEndsAtAFailingScreen) {
  Service& service = start();
  // The device goes before the sequence is asked for, so already the first screen fails. The page
  // still answers 200, since the screens are played by the worker.
  unplug();
  EXPECT_EQ(service.request("POST", "/display_status.html", "", "").status, 200);
  ASSERT_TRUE(service.wait_for_error());
  plug();
  // No pause follows the failed screen: the next message comes as fast as
  // one sent to an idle display (the one after it), not the 2 s pause of
  // the first screen later. Compared rather than bounded, so that a loaded
  // machine slows both alike.
  const auto sent = Clock::now();
  EXPECT_EQ(service.send_lines({"Next"}).body, kTrue);
  EXPECT_TRUE(display_->wait_for_screen({"Next"}));
  const auto after_failure = Clock::now() - sent;
  const auto sent_idle = Clock::now();
  EXPECT_EQ(service.send_lines({"Again"}).body, kTrue);
  EXPECT_TRUE(display_->wait_for_screen({"Again"}));
  const auto when_idle = Clock::now() - sent_idle;
  // The margin of 1.5 s stays below the first screen's pause of 2 s, so a pause kept after the
  // failure would show.
  EXPECT_LT(after_failure, when_idle + 1500ms);
  // The new display sees just the two texts: the four screens after the failed one were given up
  // too.
  EXPECT_EQ(messages_shown(display_->received()), (std::vector<Lines>{{"Next"}, {"Again"}}));
}

// Destroying the service while the sequence pauses does not wait it out.
TEST_F(DisplayOnPty, ShutdownCutsTheSequenceShort) {
  Service& service = start();
  EXPECT_EQ(service.request("POST", "/display_status.html", "", "").status, 200);
  EXPECT_TRUE(display_->wait_for_screen({"Tillport", "By"}));
  const auto stop = Clock::now();
  // The reference taken from start() is no longer valid after this, so the checks below use the
  // simulator alone.
  service_.reset();
  // Shorter than the 2 s pause that is under way, so waiting for its end would fail the test. The
  // single screen checked next shows that the rest of the sequence was dropped as well.
  EXPECT_LT(Clock::now() - stop, 1500ms);
  EXPECT_EQ(messages_shown(display_->received()), (std::vector<Lines>{{"Tillport", "By"}}));
}

// ---------------------------------------------------------------------------
// Status

TEST(DisplayStatus, FromThePortListNeverFailing) {
  struct Case {
    const char* name;
    std::vector<platform::PortInfo> ports;
    bool list_fails;
    http::Json expected;
  };
  // The device name is empty in each case, so the result cannot come from the configured path.
  // When no port fits, the messages are a heading followed by the descriptions of the ports found;
  // a list that fails gives no messages at all.
  const Case cases[] = {
      {"connected",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB-Serial Controller"}},
       false,
       {{"status", "connected"}, {"messages", http::Json::array()}}},
      {"disconnected",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB1", "Prolific USB-to-Serial Comm Port"}},
       false,
       {{"status", "disconnected"},
        {"messages", {"Available device:", "ttyS0", "Prolific USB-to-Serial Comm Port"}}}},
      {"no ports", {}, false, {{"status", "disconnected"}, {"messages", {"Available device:"}}}},
      {"list failing", {}, true, {{"status", "disconnected"}, {"messages", http::Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Debug logging is on before the service is built, so that the line about a failed port list,
    // looked for below, reaches the capture.
    DebugLogging debug;
    logging::Capture log;
    test::FakeSerialPorts ports;
    ports.set_ports(c.ports);
    if (c.list_fails) ports.fail_list("no device tree");
    test::FakeUsbBus usb;
    Service service(section_for(""), ports, usb);
    EXPECT_EQ(service.status(), c.expected);
    // Asking for the status reads the list of ports and opens none of them, so it cannot disturb a
    // display in use.
    EXPECT_EQ(ports.opened().size(), 0u);
    // Checked in both directions: the line has to be there when the list fails and has to be
    // absent otherwise.
    EXPECT_EQ(log.text().find("Could not retrieve serial display status") != std::string::npos,
              c.list_fails)
        << log.text();
  }
}

// ---------------------------------------------------------------------------
// The plugin as a whole

TEST(DisplayPlugin, RegistersTheDriverAndBothRoutes) {
  test::FakeSerialPorts ports;
  test::FakeUsbBus usb;
  // Capturing starts before the plugins load, since a notice about the library would be printed
  // while they do.
  test_support::StdoutCapture out;
  Service service(section_for(""), ports, usb);
  EXPECT_EQ(out.text(), "");  // no notice with the library present
  ASSERT_EQ(service.drivers().size(), 1u);
  EXPECT_EQ(service.drivers().entries()[0].first, "display");
  EXPECT_TRUE(display_library_installed());
  EXPECT_EQ(display_plugin_meta().name, "POS Display");
  // A method that a route does not take gives 405 and not 404, so these two lines also show that
  // both paths exist. PUT is accepted for texts but not for the status page, which the tests use
  // with GET and POST.
  EXPECT_EQ(service.request("DELETE", "/hw_proxy/send_text_customer_display").status, 405);
  EXPECT_EQ(service.request("PUT", "/display_status.html").status, 405);
}

}  // namespace
}  // namespace tillport::plugins
