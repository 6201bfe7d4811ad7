// The receipt printer on USB, through a fake bus: which printer is chosen,
// how it is opened, its online query, and a printer that goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "escpos/usb_connection.h"
#include "escpos_test_support.h"
#include "plugins/escpos_driver.h"
#include "support/fake_network_interfaces.h"
#include "support/fake_usb.h"

namespace tillport::plugins {
namespace {

using namespace escpos_test;
using platform::UsbDeviceId;
using platform::UsbFailure;
using ::testing::HasSubstr;

// The first four ids share a vendor number and differ by product alone, so the choice of printer
// has to compare both halves of the pair.
constexpr UsbDeviceId kT20{0x04B8, 0x0E03};
constexpr UsbDeviceId kT70{0x04B8, 0x0202};
constexpr UsbDeviceId kT20II{0x04B8, 0x0E15};
constexpr UsbDeviceId kT20III{0x04B8, 0x0E28};
constexpr UsbDeviceId kAures{0x0525, 0xA700};
// A device the driver must pass over: plugged alone it leads to the same error as an empty bus,
// and listed ahead of a printer it must not be opened.
constexpr UsbDeviceId kKeyboard{0x046D, 0xC31C};

// Runs the whole service against a fake USB bus. A test plugs its devices first and then calls
// start(), because the driver looks for its printer while it is being loaded; a device plugged
// later is not picked up.
class UsbPrinterTest : public ::testing::Test {
 protected:
  test::FakeUsbPrinter& plug(UsbDeviceId id) { return bus_.add_device(id.vendor, id.product); }

  // The section text must end in a newline, since the [server] header is appended straight to it.
  // The port is just a configured value that the status receipt prints; the test server listens on
  // a loopback port of its own. A second call builds the new Service before the old one is
  // destroyed, and references to the old one are then dangling.
  Service& start(const std::string& section = "[escpos_driver]\n") {
    service_ = std::make_unique<Service>(section + "[server]\nport = 8069\n",
                                         facilities_with([&](Facilities& f) {
                                           // The service keeps using these raw pointers, so both
                                           // fakes must outlive it.
                                           f.usb = &bus_;
                                           f.network = &network_;
                                         }));
    return *service_;
  }

  // Waits for `expected` on `printer` and compares.
  static void expect_written(const test::FakeUsbPrinter& printer, const std::string& expected) {
    // The job runs on after the HTTP reply, so the bytes have to be waited for. A timeout is not
    // checked here: the comparison below then fails.
    wait_until([&] { return printer.written().size() >= expected.size(); });
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the raw printer
    // bytes.
    EXPECT_TRUE(printer.written() == expected)
        << printer.written().size() << " bytes, " << expected.size() << " expected";
  }

  // The declaration order matters: members are destroyed in reverse, so the service and its worker
  // go before the bus and the network they point to.
  test::FakeUsbBus bus_;
  test::FakeNetworkInterfaces network_;
  std::unique_ptr<Service> service_;
};

TEST_F(UsbPrinterTest, AnyOtherDeviceTypeMeansUsb) {
  plug(kT20II);
  // Device types are matched exactly: "Serial" with a capital is not the serial type, and like a
  // missing section or an unknown word it ends up as USB.
  for (const char* section :
       {"", "[escpos_driver]\n", "[escpos_driver]\ndevice_type = usb\n",
        "[escpos_driver]\ndevice_type = Serial\n", "[escpos_driver]\ndevice_type = win32x\n"}) {
    EXPECT_NE(dynamic_cast<escpos::UsbConnection*>(&start(section).driver()->connection()), nullptr)
        << section;
  }
}

struct ChoiceCase {
  const char* what;
  std::vector<UsbDeviceId> plugged;  // in enumeration order
  // Empty when no plugged device is supported; the test then expects an error record and no open
  // at all.
  std::optional<UsbDeviceId> chosen;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures where
// it would otherwise dump the object's bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class UsbDeviceChoice : public UsbPrinterTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(UsbDeviceChoice, FirstInTableWinsWhateverTheEnumerationOrder) {
  const auto& c = GetParam();
  for (auto id : c.plugged) plug(id);
  Service& service = start();
  const std::string markup = "<receipt><p>Which printer?</p></receipt>";
  // The reply is true even in the cases without a printer: it says that the receipt was taken, and
  // the job's failure shows up later in the recorded status.
  EXPECT_EQ(service.print_receipt(markup).body, kTrue);

  if (!c.chosen) {
    ASSERT_TRUE(service.wait_for_error());
    EXPECT_EQ(service.driver()->recorded_status().messages.front(),
              "No supported USB printer was found");
    EXPECT_TRUE(bus_.opened_targets().empty());
    // The live status and the record differ here: the record holds the error, while the status
    // request answers "disconnected" with no message.
    EXPECT_EQ(service.status(), status_json("disconnected", {}));
    return;
  }
  test::FakeUsbPrinter* chosen = bus_.printer(c.chosen->vendor, c.chosen->product);
  ASSERT_NE(chosen, nullptr);
  expect_written(*chosen, encode_job(markup));
  for (auto id : c.plugged) {
    if (!(id == *c.chosen)) EXPECT_EQ(bus_.printer(id.vendor, id.product)->written(), "");
  }
  auto targets = bus_.opened_targets();
  // Exactly one open is expected, so neither the search at start nor the other plugged devices may
  // cost an open. Being an ASSERT, it also guards the indexing below.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].vendor, c.chosen->vendor);
  EXPECT_EQ(targets[0].product, c.chosen->product);
  // The same endpoints and interface are expected for every chosen model, the one of the other
  // vendor included.
  EXPECT_EQ(targets[0].in_endpoint, 0x82);
  EXPECT_EQ(targets[0].out_endpoint, 0x01);
  EXPECT_EQ(targets[0].interface_number, 0);
  // Closed again after the job.
  EXPECT_TRUE(wait_until([&] { return !chosen->is_open(); }));
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
}

// The driver's own table decides, not the bus: with T20III, T70 and T20 plugged in that order the
// T20 is chosen, and the Aures loses to a T20II listed after it. Each name becomes part of a test
// name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbDeviceChoice,
    ::testing::Values(ChoiceCase{"none", {}, std::nullopt},
                      ChoiceCase{"unsupported_only", {kKeyboard}, std::nullopt},
                      ChoiceCase{"one", {kKeyboard, kT20II}, kT20II},
                      ChoiceCase{"last_of_table_first_on_bus", {kAures, kT20II}, kT20II},
                      ChoiceCase{"t20_after_t20iii", {kT20III, kT70, kT20}, kT20},
                      ChoiceCase{"aures", {kAures}, kAures}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(UsbPrinterTest, ThePrinterIsLookedForOnceAtStart) {
  Service& service = start();
  plug(kT20II);  // too late
  // A supported printer is on the bus by now, yet the job must fail: a new job does not repeat the
  // search.
  service.print_receipt("<receipt><p>x</p></receipt>");
  ASSERT_TRUE(service.wait_for_error());
  EXPECT_TRUE(bus_.opened_targets().empty());
  EXPECT_EQ(bus_.printer(kT20II.vendor, kT20II.product)->written(), "");
}

struct OnlineCase {
  const char* what;
  // Run after the service has started and before the first status request, so it sets up how the
  // printer meets that one query.
  std::function<void(test::FakeUsbPrinter&)> script;
  http::Json status;
  bool query_sent = true;  // false: the query's own write failed
};
void PrintTo(const OnlineCase& c, std::ostream* os) { *os << c.what; }

class UsbStatus : public UsbPrinterTest, public ::testing::WithParamInterface<OnlineCase> {};

TEST_P(UsbStatus, FromTheOnlineQuery) {
  auto& printer = plug(kT20II);
  Service& service = start();
  GetParam().script(printer);
  EXPECT_EQ(service.status(), GetParam().status);
  // None of the query's three bytes is zero, so comparing with a C string loses nothing.
  EXPECT_EQ(printer.written(), GetParam().query_sent ? "\x10\x04\x01" : "");
  EXPECT_FALSE(printer.is_open());
  // The recorded status is the driver's own: the query leaves it alone.
  EXPECT_EQ(service.driver()->recorded_status(), (DriverStatus{"disconnected", {}}));
  // A failed query is not remembered: the next one opens and asks afresh.
  printer.queue_answer("\x12");
  EXPECT_EQ(service.status(), status_json("connected", {}));
  // One open for each status request, whether or not the first one succeeded.
  EXPECT_EQ(printer.open_count(), 2);
}

// The two answers differ in one bit, 0x08: 0x12 has it clear and gives "connected", 0x1a has it
// set and gives "connecting". Silence and failed transfers give "error", with the cause after
// "Error: ".
INSTANTIATE_TEST_SUITE_P(
    Table, UsbStatus,
    ::testing::Values(
        OnlineCase{"online", [](auto& p) { p.queue_answer("\x12"); }, status_json("connected", {})},
        OnlineCase{"offline", [](auto& p) { p.queue_answer("\x1a"); },
                   status_json("connecting", {})},
        OnlineCase{"no_answer", [](auto& p) { p.queue_timeout(); },
                   status_json("error", {"Error: The printer did not answer the status query"})},
        OnlineCase{"transfer_fails",
                   [](auto& p) { p.fail_next_read("LIBUSB_ERROR_PIPE: pipe error"); },
                   status_json("error", {"Error: LIBUSB_ERROR_PIPE: pipe error"})},
        OnlineCase{"write_fails",
                   [](auto& p) { p.fail_next_write("LIBUSB_ERROR_IO: input/output error"); },
                   status_json("error", {"Error: LIBUSB_ERROR_IO: input/output error"}), false}),
    [](const auto& info) { return std::string(info.param.what); });

// A printer the system refuses to the service says what to change, in the
// status and in the record; one that is merely busy is "disconnected" as
// any printer that cannot be opened.
TEST_F(UsbPrinterTest, StatusOfAPrinterThatCannotBeOpened) {
  // The ids in the text are those of kT70, the printer plugged below; change one and the other
  // must follow.
  const std::string refused =
      "no permission to open the USB printer 04b8:0202; install the package's udev rules or "
      "add the service user to the group that owns the device";
  struct Case {
    const char* what;
    const char* message;
    UsbFailure failure;
    http::Json status;
    std::string recorded;
  };
  // A refusal is told by its failure kind: its text replaces the system's message in both places.
  // A busy printer keeps the system's message, but in the record alone, and the status carries
  // none.
  const Case cases[] = {
      {"access denied", "could not open USB device 04b8:0202: LIBUSB_ERROR_ACCESS",
       UsbFailure::access_denied, status_json("error", {refused}), refused},
      {"busy", "could not claim interface 0 of USB device 04b8:0202: LIBUSB_ERROR_BUSY",
       UsbFailure::busy, status_json("disconnected", {}),
       "could not claim interface 0 of USB device 04b8:0202: LIBUSB_ERROR_BUSY"},
  };
  auto& printer = plug(kT70);
  Service& service = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus_.fail_next_open(c.message, c.failure);
    EXPECT_EQ(service.status(), c.status);
    // The cases share one service and its messages add up, so the newest one is the case's own.
    EXPECT_EQ(service.driver()->recorded_status().messages.back(), c.recorded);
    EXPECT_EQ(printer.written(), "");
  }

  // A receipt meets the same refusal: its open records the words, and the
  // job then fails for want of an open printer.
  bus_.fail_next_open("LIBUSB_ERROR_ACCESS", UsbFailure::access_denied);
  // Counted first because the status requests above have left messages. The receipt adds two: at
  // index `before` the refused open, and after it the job's own failure.
  const std::size_t before = service.driver()->recorded_status().messages.size();
  service.print_receipt("<receipt><p>Refused</p></receipt>");
  ASSERT_TRUE(service.wait_for_error(before + 2));
  EXPECT_EQ(service.driver()->recorded_status().messages[before], refused);
  EXPECT_EQ(printer.written(), "");
}

TEST_F(UsbPrinterTest, UnpluggedAndPluggedBackWorksFromTheNextJob) {
  auto& printer = plug(kT20II);
  Service& service = start();
  const std::string first = "<receipt><p>First</p></receipt>";
  service.print_receipt(first);
  expect_written(printer, encode_job(first));
  printer.clear_written();

  printer.unplug();
  service.print_receipt("<receipt><p>Lost</p></receipt>");
  ASSERT_TRUE(service.wait_for_error());
  // The open that failed is recorded first, ahead of what the job then reports.
  EXPECT_THAT(service.driver()->recorded_status().messages.front(), HasSubstr("not found"));
  EXPECT_EQ(service.status(), status_json("disconnected", {}));

  printer.plug();
  const std::string again = "<receipt><p>Plugged back</p></receipt>";
  service.print_receipt(again);
  expect_written(printer, encode_job(again));
  // Two opens, for the first and the last receipt: the attempts made while the printer was
  // unplugged do not count.
  EXPECT_EQ(printer.open_count(), 2);
}

// A receipt that fails on its data closes the printer like any other job,
// so a printer unplugged and plugged back after it takes the next receipt:
// nothing is lost on a stale handle.
TEST_F(UsbPrinterTest, ReceiptAfterAFailedOneReachesThePrinterPluggedBack) {
  auto& printer = plug(kT20II);
  Service& service = start();
  // The paragraph renders, then "abc" is not a number the value element can print, so the job
  // fails on its data with the printer already open.
  service.print_receipt("<receipt><p>Before</p><value>abc</value></receipt>");
  ASSERT_TRUE(service.wait_for_error(1));
  // Not waited for: the test relies on the printer being closed by the time the error is recorded.
  EXPECT_FALSE(printer.is_open());

  printer.unplug();
  printer.plug();
  printer.clear_written();
  const std::string markup = "<receipt><p>On the printer plugged back</p></receipt>";
  service.print_receipt(markup);
  expect_written(printer, encode_job(markup));
  // Still the one message of the failed receipt: the good one adds none and does not clear it.
  EXPECT_EQ(service.driver()->recorded_status().messages.size(), 1u);
  EXPECT_EQ(printer.open_count(), 2);
}

// A printer that fails while a job writes to it: the job fails, the
// connection is closed, and the next job opens it afresh and prints whole.
TEST_F(UsbPrinterTest, FailureOfThePrinterMidJobClosesTheConnection) {
  struct Case {
    const char* what;
    // `fail` sets up the fault before the receipt and `mend` lifts it before the next. An empty
    // `mend` is for a fault that is over once it has struck; a stall lasts until it is switched
    // off.
    std::function<void(test::FakeUsbPrinter&)> fail;
    std::function<void(test::FakeUsbPrinter&)> mend;
    const char* message_part;
    std::string markup = "<receipt><p>Fails</p></receipt>";
  };
  // An image of several raster bands, and a printer that gives up halfway
  // through the second band's transfer.
  const std::string image_receipt = "<receipt><p>Logo</p><img src=\"data:image/bmp;base64," +
                                    base64(bmp_image(512, 200)) + "\"/></receipt>";
  // The 6000 bytes are counted against this particular image, so a change to its size or to the
  // height of a band moves the point where the transfer breaks.
  const Case cases[] = {
      {"halfway through an image band",
       [](auto& p) { p.fail_after(6000, "LIBUSB_ERROR_PIPE", UsbFailure::other); }, [](auto&) {},
       "LIBUSB_ERROR_PIPE", image_receipt},
      {"stalled", [](auto& p) { p.set_stalled(true); }, [](auto& p) { p.set_stalled(false); },
       "timed out"},
      {"gone", [](auto& p) { p.fail_next_write("LIBUSB_ERROR_NO_DEVICE", UsbFailure::gone); },
       [](auto&) {}, "LIBUSB_ERROR_NO_DEVICE"},
  };
  auto& printer = plug(kT20II);
  Service& service = start();
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int opens = printer.open_count();
    c.fail(printer);
    service.print_receipt(c.markup);
    // Messages outlive the good job between two cases, so each round waits for one more: 1, 2,
    // then 3. Waiting for 1 each time could be met by an old failure.
    ASSERT_TRUE(service.wait_for_error(++failures));
    EXPECT_THAT(service.driver()->recorded_status().messages.back(), HasSubstr(c.message_part));
    EXPECT_TRUE(wait_until([&] { return !printer.is_open(); }));

    c.mend(printer);
    printer.clear_written();
    const std::string markup = "<receipt><p>Prints</p></receipt>";
    service.print_receipt(markup);
    expect_written(printer, encode_job(markup));
    // One open for the failed job and one for the good one, so the failed job must not have opened
    // the printer a second time.
    EXPECT_EQ(printer.open_count(), opens + 2);
  }
}

TEST_F(UsbPrinterTest, DrawerAndStatusReceiptOverUsb) {
  auto& printer = plug(kT20);
  network_.interfaces = {{"eth0", {"192.0.2.5"}}};
  Service& service = start();
  service.request("POST", "/hw_proxy/open_cashbox");
  expect_written(printer, encode_pulses());
  printer.clear_written();
  // The empty content type makes the helper leave the header out, as for a plain request without a
  // body.
  service.request("POST", "/print_status.html", "", "");
  // The address and interface name come from the network fake and the port from the configuration
  // in start(). The cut at the end is added by encode_job.
  const std::string markup =
      "<div align=\"center\"><h4>Tillport Software Status</h4><br/><br/>"
      "<h5>IP Addresses:</h5><p>192.0.2.5 (eth0)</p><br/>Port: 8069</div>";
  expect_written(printer, encode_job(markup));
}

}  // namespace
}  // namespace tillport::plugins
