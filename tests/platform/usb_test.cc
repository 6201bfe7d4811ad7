// USB: the libusb bus on this machine (which has no printer), the transfer
// loops against scripted transfers, and the fake bus that driver tests use.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/usb.h"
#include "platform/usb_transfer.h"
#include "support/fake_usb.h"

namespace tillport::platform {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// An id no real device carries (vendor 0xfffe is not assigned).
constexpr UsbDeviceId kAbsent{0xfffe, 0x0a0b};

TEST(UsbDeviceIdText, IsFourDigitLowercaseHexPair) {
  const struct {
    UsbDeviceId id;
    const char* text;
  } cases[] = {
      {{0x04b8, 0x0e03}, "04b8:0e03"},
      {{0x0525, 0xa700}, "0525:a700"},
      {{0x0000, 0x0000}, "0000:0000"},
      {{0xffff, 0xffff}, "ffff:ffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.id), c.text);
}

TEST(SystemUsbBus, ListingAndPresenceAgree) {
  UsbBus& bus = system_usb_bus();
  const std::vector<UsbDeviceId> devices = bus.list_devices();
  for (const UsbDeviceId& id : devices) {
    EXPECT_TRUE(bus.is_present(id.vendor, id.product)) << to_string(id);
  }
  EXPECT_FALSE(bus.is_present(kAbsent.vendor, kAbsent.product));
  EXPECT_EQ(std::count(devices.begin(), devices.end(), kAbsent), 0);
}

TEST(SystemUsbBus, OpeningAnAbsentPrinterNamesItAndOpensNothing) {
  UsbPrinterTarget target;
  target.vendor = kAbsent.vendor;
  target.product = kAbsent.product;
  try {
    system_usb_bus().open_printer(target);
    FAIL() << "open_printer of an absent device returned";
  } catch (const UsbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("fffe:0a0b"));
    EXPECT_EQ(e.failure(), UsbFailure::not_found);
  }
  // The bus stays usable after the failed open.
  EXPECT_FALSE(system_usb_bus().is_present(kAbsent.vendor, kAbsent.product));
}

TEST(LibusbTransferTimeout, IsNeverZeroWhichLibusbReadsAsForever) {
  const struct {
    milliseconds in;
    unsigned int out;
  } cases[] = {
      {milliseconds(0), 1u},
      {milliseconds(-5), 1u},
      {milliseconds(1), 1u},
      {milliseconds(5000), 5000u},
      {milliseconds(static_cast<long long>(UINT_MAX) + 10), UINT_MAX},
      {milliseconds::max(), UINT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::libusb_transfer_timeout(c.in), c.out) << c.in.count() << " ms";
  }
}

// A device end that answers each transfer from a script: the libusb code
// and how many bytes moved (capped at the transfer's length). OUT
// transfers append what moved to `received`; IN transfers deliver from
// `to_send`.
class ScriptedTransfer {
 public:
  struct Step {
    int rc;
    int moved;  // -1: all that was offered
  };

  explicit ScriptedTransfer(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  detail::BulkTransfer out() {
    return [this](unsigned char* data, int length, int* transferred, unsigned int timeout) {
      const Step step = next(length, timeout);
      received.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(step.moved));
      *transferred = step.moved;
      return step.rc;
    };
  }

  detail::BulkTransfer in() {
    return [this](unsigned char* data, int length, int* transferred, unsigned int timeout) {
      const Step step = next(std::min<int>(length, static_cast<int>(to_send.size())), timeout);
      std::memcpy(data, to_send.data(), static_cast<std::size_t>(step.moved));
      to_send.erase(0, static_cast<std::size_t>(step.moved));
      *transferred = step.moved;
      return step.rc;
    };
  }

  std::string received;
  std::string to_send;
  std::vector<int> lengths;            // of each transfer offered
  std::vector<unsigned int> timeouts;  // of each transfer

 private:
  Step next(int available, unsigned int timeout) {
    lengths.push_back(available);
    timeouts.push_back(timeout);
    if (steps_.empty()) ADD_FAILURE() << "more transfers than scripted";
    Step step = steps_.empty() ? Step{LIBUSB_ERROR_OTHER, 0} : steps_.front();
    if (!steps_.empty()) steps_.pop_front();
    if (step.moved < 0 || step.moved > available) step.moved = available;
    return step;
  }

  std::deque<Step> steps_;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

TEST(UsbBulkWrite, SendsEverythingInBoundedChunks) {
  const std::string bytes = pattern(2 * detail::kMaxOutTransfer + 100);
  ScriptedTransfer device({{LIBUSB_SUCCESS, -1}, {LIBUSB_SUCCESS, -1}, {LIBUSB_SUCCESS, -1}});
  detail::bulk_write(device.out(), "04b8:0e03", bytes, milliseconds(3000));
  EXPECT_EQ(device.received, bytes);
  const int chunk = static_cast<int>(detail::kMaxOutTransfer);
  EXPECT_THAT(device.lengths, ::testing::ElementsAre(chunk, chunk, 100));
  EXPECT_THAT(device.timeouts, ::testing::Each(3000u));
}

TEST(UsbBulkWrite, PartialTransfersCountAsProgress) {
  // A slow printer: each transfer times out having taken part of the data.
  const std::string bytes = pattern(1000);
  ScriptedTransfer device({{LIBUSB_ERROR_TIMEOUT, 300},
                           {LIBUSB_ERROR_TIMEOUT, 1},
                           {LIBUSB_ERROR_TIMEOUT, 400},
                           {LIBUSB_SUCCESS, -1}});
  detail::bulk_write(device.out(), "04b8:0e03", bytes, milliseconds(50));
  EXPECT_EQ(device.received, bytes);
  EXPECT_THAT(device.lengths, ::testing::ElementsAre(1000, 700, 699, 299));
}

TEST(UsbBulkWrite, FailsWhenATransferMovesNothing) {
  const struct {
    const char* name;
    std::vector<ScriptedTransfer::Step> steps;
    milliseconds stall;
    UsbFailure failure;
    std::vector<const char*> message_parts;
  } cases[] = {
      {"stall after progress",
       {{LIBUSB_ERROR_TIMEOUT, 10}, {LIBUSB_ERROR_TIMEOUT, 0}},
       milliseconds(4000),
       UsbFailure::timed_out,
       {"04b8:0e03", "timed out", "10 of 64 bytes", "4000 ms"}},
      {"success that moves nothing",
       {{LIBUSB_SUCCESS, 0}},
       milliseconds(10),
       UsbFailure::timed_out,
       {"0 of 64 bytes"}},
      {"device unplugged mid-write",
       {{LIBUSB_SUCCESS, -1}, {LIBUSB_ERROR_NO_DEVICE, 0}},
       milliseconds(10),
       UsbFailure::gone,
       {"04b8:0e03", "gone", "LIBUSB_ERROR_NO_DEVICE"}},
      {"endpoint halted",
       {{LIBUSB_ERROR_PIPE, 5}},
       milliseconds(10),
       UsbFailure::other,
       {"write to USB device 04b8:0e03 failed", "LIBUSB_ERROR_PIPE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks smaller than the data only in the unplug case, to fail on the
    // second transfer.
    const std::string bytes =
        pattern(c.failure == UsbFailure::gone ? detail::kMaxOutTransfer + 64 : 64);
    ScriptedTransfer device(c.steps);
    try {
      detail::bulk_write(device.out(), "04b8:0e03", bytes, c.stall);
      ADD_FAILURE() << "write returned";
    } catch (const UsbError& e) {
      EXPECT_EQ(e.failure(), c.failure) << e.what();
      for (const char* part : c.message_parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

TEST(UsbBulkWrite, ZeroStallTimeoutDoesNotWaitForEver) {
  ScriptedTransfer device({{LIBUSB_SUCCESS, -1}});
  detail::bulk_write(device.out(), "04b8:0e03", "\x1b@", milliseconds(0));
  EXPECT_THAT(device.timeouts, ::testing::ElementsAre(1u));
}

TEST(UsbBulkWrite, EmptyDataMakesNoTransfer) {
  ScriptedTransfer device({});
  detail::bulk_write(device.out(), "04b8:0e03", "", milliseconds(10));
  EXPECT_TRUE(device.lengths.empty());
}

TEST(UsbBulkRead, AsksWholePacketsAndKeepsTheSurplus) {
  // The printer answers 3 bytes where one was asked for: a buffer of one
  // byte would overflow, and the surplus belongs to the next reads.
  ScriptedTransfer device({{LIBUSB_SUCCESS, -1}});
  device.to_send = "\x12\x34\x56";
  std::string pending;
  EXPECT_EQ(detail::bulk_read(device.in(), "04b8:0e03", 1, 64, milliseconds(500), pending), "\x12");
  EXPECT_EQ(detail::bulk_read(device.in(), "04b8:0e03", 1, 64, milliseconds(500), pending), "\x34");
  EXPECT_EQ(detail::bulk_read(device.in(), "04b8:0e03", 8, 64, milliseconds(500), pending), "\x56");
  ASSERT_EQ(device.timeouts.size(), 1u);  // one transfer served all three reads
  EXPECT_EQ(device.timeouts[0], 500u);
  EXPECT_TRUE(pending.empty());
}

TEST(UsbBulkRead, BufferIsRoundedUpToPackets) {
  const struct {
    std::size_t max;
    int packet;
    int offered;
  } cases[] = {
      {1, 64, 64}, {64, 64, 64}, {65, 64, 128}, {1, 0, 512}, {1000, 512, 1024},
  };
  for (const auto& c : cases) {
    ScriptedTransfer device({{LIBUSB_ERROR_TIMEOUT, 0}});
    device.to_send = std::string(4096, 'x');
    std::string pending;
    EXPECT_EQ(
        detail::bulk_read(device.in(), "04b8:0e03", c.max, c.packet, milliseconds(5), pending), "");
    ASSERT_EQ(device.lengths.size(), 1u);
    EXPECT_EQ(device.lengths[0], c.offered) << "max " << c.max << ", packet " << c.packet;
  }
}

TEST(UsbBulkRead, TimeoutIsNotAnErrorAndKeepsWhatArrived) {
  ScriptedTransfer device({{LIBUSB_ERROR_TIMEOUT, 0}, {LIBUSB_ERROR_TIMEOUT, 2}});
  device.to_send = "ab";
  std::string pending;
  EXPECT_EQ(detail::bulk_read(device.in(), "04b8:0e03", 4, 64, milliseconds(0), pending), "");
  EXPECT_EQ(detail::bulk_read(device.in(), "04b8:0e03", 4, 64, milliseconds(20), pending), "ab");
  EXPECT_THAT(device.timeouts, ::testing::ElementsAre(1u, 20u));
}

TEST(UsbBulkRead, MaxZeroMakesNoTransfer) {
  ScriptedTransfer device({});
  std::string pending = "left";
  EXPECT_EQ(detail::bulk_read(device.in(), "04b8:0e03", 0, 64, milliseconds(5), pending), "");
  EXPECT_EQ(pending, "left");
  EXPECT_TRUE(device.lengths.empty());
}

TEST(UsbBulkRead, FailuresAreReported) {
  const struct {
    int rc;
    UsbFailure failure;
    const char* part;
  } cases[] = {
      {LIBUSB_ERROR_NO_DEVICE, UsbFailure::gone, "is gone"},
      {LIBUSB_ERROR_OVERFLOW, UsbFailure::other, "LIBUSB_ERROR_OVERFLOW"},
      {LIBUSB_ERROR_IO, UsbFailure::other, "read from USB device 04b8:0e03 failed"},
  };
  for (const auto& c : cases) {
    ScriptedTransfer device({{c.rc, 0}});
    std::string pending;
    try {
      detail::bulk_read(device.in(), "04b8:0e03", 1, 64, milliseconds(5), pending);
      ADD_FAILURE() << "read returned for " << c.part;
    } catch (const UsbError& e) {
      EXPECT_EQ(e.failure(), c.failure) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.part));
    }
  }
}

// The fake bus stands in for the real one in driver tests; these pin down
// the parts of its behaviour that those tests rely on.
class FakeUsbBusTest : public ::testing::Test {
 protected:
  static UsbPrinterTarget target(std::uint16_t vendor, std::uint16_t product) {
    UsbPrinterTarget t;
    t.vendor = vendor;
    t.product = product;
    return t;
  }

  test::FakeUsbBus bus_;
};

TEST_F(FakeUsbBusTest, OpensTheFirstMatchInEnumerationOrder) {
  test::FakeUsbPrinter& first = bus_.add_device(0x04b8, 0x0e15);
  test::FakeUsbPrinter& second = bus_.add_device(0x04b8, 0x0e15);
  bus_.add_device(0x0525, 0xa700);
  EXPECT_THAT(bus_.list_devices(),
              ::testing::ElementsAre(UsbDeviceId{0x04b8, 0x0e15}, UsbDeviceId{0x04b8, 0x0e15},
                                     UsbDeviceId{0x0525, 0xa700}));

  auto device = bus_.open_printer(target(0x04b8, 0x0e15));
  device->write("abc", milliseconds(1500));
  EXPECT_EQ(first.written(), "abc");
  EXPECT_EQ(second.written(), "");
  EXPECT_EQ(first.last_stall_timeout(), milliseconds(1500));

  // Unplugged and back, the first printer is enumerated last.
  first.unplug();
  first.plug();
  EXPECT_EQ(bus_.list_devices().back(), (UsbDeviceId{0x04b8, 0x0e15}));
  EXPECT_EQ(bus_.printer(0x04b8, 0x0e15), &second);
}

TEST_F(FakeUsbBusTest, PrinterKeepsItsStateAcrossOpens) {
  test::FakeUsbPrinter& printer = bus_.add_device(0x04b8, 0x0e03);
  printer.queue_answer("\x12\x34");
  for (const char* job : {"one", "two"}) {
    auto device = bus_.open_printer(target(0x04b8, 0x0e03));
    EXPECT_TRUE(printer.is_open());
    device->write(job, milliseconds(10));
    EXPECT_EQ(device->read(1, milliseconds(10)), job == std::string("one") ? "\x12" : "\x34");
    device->close();
    EXPECT_FALSE(printer.is_open());
  }
  EXPECT_EQ(printer.written(), "onetwo");
  EXPECT_EQ(printer.open_count(), 2);
  EXPECT_EQ(printer.close_count(), 2);
  ASSERT_EQ(bus_.opened_targets().size(), 2u);
  EXPECT_EQ(bus_.opened_targets()[0].in_endpoint, 0x82);
  EXPECT_EQ(bus_.opened_targets()[0].out_endpoint, 0x01);
}

TEST_F(FakeUsbBusTest, ScriptedFailuresHappenOnce) {
  test::FakeUsbPrinter& printer = bus_.add_device(0x04b8, 0x0e03);
  printer.queue_timeout();
  printer.queue_answer("\x08");

  bus_.fail_next_open("busy", UsbFailure::busy);
  EXPECT_THROW(bus_.open_printer(target(0x04b8, 0x0e03)), UsbError);
  auto device = bus_.open_printer(target(0x04b8, 0x0e03));

  printer.fail_next_write("pipe");
  EXPECT_THROW(device->write("x", milliseconds(10)), UsbError);
  device->write("y", milliseconds(10));
  EXPECT_EQ(printer.written(), "y");

  EXPECT_EQ(device->read(1, milliseconds(10)), "");  // the scripted time-out
  printer.fail_next_read("io");
  EXPECT_THROW(device->read(1, milliseconds(10)), UsbError);
  EXPECT_EQ(device->read(1, milliseconds(10)), "\x08");
  EXPECT_EQ(device->read(1, milliseconds(10)), "");  // nothing left: a time-out
}

TEST_F(FakeUsbBusTest, FailuresCarryTheRealBusKinds) {
  test::FakeUsbPrinter& printer = bus_.add_device(0x04b8, 0x0e03);
  auto expect_failure = [](auto&& call, UsbFailure failure, const char* id = "04b8:0e03") {
    try {
      call();
      ADD_FAILURE() << "no UsbError";
    } catch (const UsbError& e) {
      EXPECT_EQ(e.failure(), failure) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(id));
    }
  };

  expect_failure([&] { bus_.open_printer(target(0x04b8, 0x0e28)); }, UsbFailure::not_found,
                 "04b8:0e28");
  EXPECT_THAT(bus_.opened_targets(), ::testing::SizeIs(1));

  auto device = bus_.open_printer(target(0x04b8, 0x0e03));
  printer.set_stalled(true);
  expect_failure([&] { device->write("data", milliseconds(10)); }, UsbFailure::timed_out);
  printer.set_stalled(false);

  printer.unplug();
  EXPECT_FALSE(bus_.is_present(0x04b8, 0x0e03));
  expect_failure([&] { device->write("data", milliseconds(10)); }, UsbFailure::gone);
  expect_failure([&] { device->read(1, milliseconds(10)); }, UsbFailure::gone);
  expect_failure([&] { bus_.open_printer(target(0x04b8, 0x0e03)); }, UsbFailure::not_found);

  printer.plug();
  device->close();
  expect_failure([&] { device->write("data", milliseconds(10)); }, UsbFailure::not_open);
  EXPECT_EQ(printer.written(), "");
}

}  // namespace
}  // namespace tillport::platform

namespace tillport::platform {
namespace {

// Which way this system finds a printer plugged in after start-up: libusb's
// hot-plug events where it has them, else a look at the bus at the next job
// or status query. The test says which ran; a watch ends promptly.
TEST(SystemUsbBus, HotPlugEventsAreWatchedWhereTheSystemHasThem) {
  std::atomic<int> changes{0};
  auto started = std::chrono::steady_clock::now();
  std::unique_ptr<UsbWatch> watch = system_usb_bus().watch([&] { ++changes; });
  const char* path = watch ? "hot-plug events (libusb)" : "a look at the bus at each job";
  RecordProperty("usb_arrival_path", path);
  std::cout << "USB printers plugged in later are found by: " << path << std::endl;
  // Where libusb has them and can read the bus, they are used.
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
      system_usb_bus().list_devices_or_failure().failure.empty()) {
    EXPECT_NE(watch, nullptr);
  }
  started = std::chrono::steady_clock::now();
  watch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tillport::platform
