// The printer connections: the Windows printer choice (the status
// table), the spooler's job framing, the USB open arguments and
// online query, and the serial line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "escpos/serial_connection.h"
#include "escpos/spooler_connection.h"
#include "escpos/usb_connection.h"
#include "platform/serial.h"
#include "support/fake_spooler.h"
#include "support/fake_usb.h"
#include "support/pty.h"

namespace tillport::escpos {
namespace {

using test::FakeSpooler;
using test::FakeUsbBus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// --- PRINTER_STATUS_DICT -----------------------------------------------

TEST(PrinterStatusDict, LooksUpExactValues) {
  struct Case {
    std::uint32_t value;
    const char* title;  // null: no row
    bool usable;
  };
  const Case cases[] = {
      {0x0, "AVAILABLE", true},        {0x1, "PAUSED", false},
      {0x10, "PAPER_OUT", false},      {0x80, "OFFLINE", false},
      {0x400, "PRINTING", true},       {0x1000, "NOT_AVAILABLE", false},
      {0x2000, "WAITING", true},       {0x20000, "TONER_LOW", true},
      {0x400000, "DOOR_OPEN", true},   {0x800000, "SERVER_UNKNOWN", false},
      {0x1000000, "POWER_SAVE", true}, {144, nullptr, false},  // paper out and offline together
      {0x3, nullptr, false},           {0x2000000, nullptr, false},
      {0xFFFFFFFF, nullptr, false},
  };
  for (const auto& c : cases) {
    const PrinterStatusRow* row = lookup_printer_status(c.value);
    if (c.title == nullptr) {
      EXPECT_EQ(row, nullptr) << c.value;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.value;
    EXPECT_STREQ(row->title, c.title);
    EXPECT_EQ(row->usable, c.usable) << c.title;
  }
}

TEST(PrinterStatusDict, HasARowForEachSingleBitUpToPowerSave) {
  EXPECT_EQ(printer_status_dict().size(), 26u);
  for (int bit = 0; bit < 32; ++bit) {
    EXPECT_EQ(lookup_printer_status(std::uint32_t{1} << bit) != nullptr, bit <= 24) << bit;
  }
}

// --- printer choice ----------------------------------------------------

struct ChoiceCase {
  const char* what;
  std::vector<std::string> patterns;
  std::vector<platform::PrinterInfo> printers;
  std::optional<std::string> chosen;
};

class PrinterChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PrinterChoice, TakesTheFirstUsableMatch) {
  const auto& c = GetParam();
  std::vector<std::string> heard;
  auto chosen = choose_spooler_printer(c.patterns, c.printers,
                                       [&](const std::string& pair) { heard.push_back(pair); });
  EXPECT_EQ(chosen, c.chosen);
  // Every printer looked at is logged, the chosen one last.
  if (chosen) {
    ASSERT_FALSE(heard.empty());
    EXPECT_THAT(heard.back(), HasSubstr(*chosen));
  }
}

platform::PrinterInfo printer(std::string name, std::uint32_t status) {
  return platform::PrinterInfo{std::move(name), status};
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrinterChoice,
    ::testing::Values(ChoiceCase{"unusable statuses skipped",
                                 {"EPSON*"},
                                 {printer("EPSON A", 144), printer("EPSON B", 0x10),
                                  printer("EPSON C", 0)},
                                 "EPSON C"},
                      ChoiceCase{"pattern order before enumeration order",
                                 {"Office", "EPSON*"},
                                 {printer("EPSON", 0), printer("Office", 0)},
                                 "Office"},
                      ChoiceCase{"enumeration order within a pattern",
                                 {"EPSON*"},
                                 {printer("EPSON 1", 0x400), printer("EPSON 2", 0)},
                                 "EPSON 1"},
                      ChoiceCase{"blank after the comma is part of the pattern",
                                 {"foo*", " EPSON*"},
                                 {printer("EPSON", 0)},
                                 std::nullopt},
                      ChoiceCase{"a name that starts with a blank",
                                 {"foo*", " EPSON*"},
                                 {printer("EPSON", 0), printer(" EPSON", 0)},
                                 " EPSON"},
                      ChoiceCase{"nothing usable",
                                 {"*"},
                                 {printer("A", 0x80), printer("B", 0x1), printer("C", 144)},
                                 std::nullopt},
                      ChoiceCase{"without case", {"epson*"}, {printer("EPSON", 0)}, "EPSON"},
                      ChoiceCase{"empty pattern", {""}, {printer("EPSON", 0)}, std::nullopt},
                      ChoiceCase{"no printers", {"*"}, {}, std::nullopt}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// --- spooler job framing -----------------------------------------------

class SpoolerConnectionTest : public ::testing::Test {
 protected:
  SpoolerConnectionTest() { spooler_.add_printer("EPSON TM-T20", 0); }

  FakeSpooler spooler_;
  SpoolerConnection connection_{spooler_, "EPSON TM-T20"};
};

TEST_F(SpoolerConnectionTest, WritesOneRawJobBetweenOpenAndClose) {
  connection_.open();
  EXPECT_TRUE(connection_.is_open());
  connection_.write("abc");
  connection_.write("de");
  connection_.close();
  EXPECT_FALSE(connection_.is_open());
  EXPECT_THAT(spooler_.calls(),
              ElementsAre("OpenPrinter EPSON TM-T20", "StartDocPrinter Receipt RAW",
                          "StartPagePrinter", "WritePrinter 3", "WritePrinter 2", "EndPagePrinter",
                          "EndDocPrinter", "ClosePrinter"));
  auto jobs = spooler_.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "abcde");
  EXPECT_EQ(jobs[0].pages, 1);
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_EQ(spooler_.open_handles(), 0);
}

TEST_F(SpoolerConnectionTest, OpenAndCloseAloneLeaveNoJob) {
  connection_.open();
  EXPECT_EQ(connection_.printer_info().name, "EPSON TM-T20");
  connection_.close();
  EXPECT_THAT(spooler_.calls(),
              ElementsAre("OpenPrinter EPSON TM-T20", "GetPrinter", "ClosePrinter"));
  EXPECT_TRUE(spooler_.jobs().empty());
}

TEST_F(SpoolerConnectionTest, EachOpenStartsItsOwnJob) {
  for (std::string data : {"one", "two"}) {
    connection_.open();
    connection_.write(data);
    connection_.close();
  }
  auto jobs = spooler_.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].data, "one");
  EXPECT_EQ(jobs[1].data, "two");
  EXPECT_TRUE(jobs[1].ended);
}

TEST_F(SpoolerConnectionTest, FailedWriteStillEndsTheJobOnClose) {
  connection_.open();
  connection_.write("abc");
  spooler_.fail_next(FakeSpooler::Call::write, 1906);
  EXPECT_THROW(connection_.write("def"), ConnectionError);
  connection_.close();
  auto jobs = spooler_.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "abc");
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_EQ(spooler_.open_handles(), 0);
}

TEST_F(SpoolerConnectionTest, FailedStartDocLeavesNothingToEnd) {
  connection_.open();
  spooler_.fail_next(FakeSpooler::Call::start_doc, 5);
  EXPECT_THROW(connection_.write("abc"), ConnectionError);
  connection_.close();
  const auto calls = spooler_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EndDocPrinter"), 0);
  EXPECT_EQ(spooler_.open_handles(), 0);
}

TEST_F(SpoolerConnectionTest, Refusals) {
  // Writing or asking before open: the connection's own error, no call made.
  EXPECT_THROW(connection_.write("x"), ConnectionError);
  EXPECT_THROW(connection_.printer_info(), ConnectionError);
  EXPECT_TRUE(spooler_.calls().empty());

  SpoolerConnection unknown(spooler_, "escpos");
  EXPECT_THROW(unknown.open(), ConnectionError);
  EXPECT_FALSE(unknown.is_open());
  unknown.close();  // closing what never opened does nothing

  // GetPrinter failing is the spooler's error, not a connection failure.
  connection_.open();
  spooler_.fail_next(FakeSpooler::Call::get_printer, 6);
  try {
    connection_.printer_info();
    ADD_FAILURE() << "GetPrinter did not fail";
  } catch (const ConnectionError&) {
    ADD_FAILURE() << "GetPrinter's failure became a ConnectionError";
  } catch (const platform::SpoolerError& e) {
    EXPECT_EQ(e.code(), 6u);
  }
  connection_.close();
  EXPECT_EQ(spooler_.open_handles(), 0);
}

// --- USB ---------------------------------------------------------------

constexpr std::uint16_t kEpson = 0x04B8, kT20II = 0x0E15;

platform::UsbPrinterTarget epson_target() { return {kEpson, kT20II, 0x82, 0x01, 0}; }

TEST(UsbConnection, OpensItsTargetAndBoundsEveryTransfer) {
  FakeUsbBus bus;
  auto& device = bus.add_device(kEpson, kT20II);
  UsbConnection connection(bus, epson_target(), UsbConnection::Timeouts{});
  connection.open();
  connection.open();  // already open: nothing more
  connection.write("hello");
  connection.close();

  auto targets = bus.opened_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].vendor, kEpson);
  EXPECT_EQ(targets[0].product, kT20II);
  EXPECT_EQ(targets[0].in_endpoint, 0x82);
  EXPECT_EQ(targets[0].out_endpoint, 0x01);
  EXPECT_EQ(targets[0].interface_number, 0);
  EXPECT_EQ(device.written(), "hello");
  // A stalled printer must fail the write rather than hold the worker.
  ASSERT_TRUE(device.last_stall_timeout());
  EXPECT_GT(*device.last_stall_timeout(), 0ms);
  EXPECT_EQ(device.close_count(), 1);
  EXPECT_FALSE(device.is_open());
}

TEST(UsbConnection, WithoutTargetEveryOpenFails) {
  FakeUsbBus bus;
  bus.add_device(kEpson, kT20II);
  UsbConnection connection(bus, std::nullopt, UsbConnection::Timeouts{});
  try {
    connection.open();
    ADD_FAILURE() << "opened without a target";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "No supported USB printer was found");
  }
  EXPECT_FALSE(connection.is_open());
  EXPECT_TRUE(bus.opened_targets().empty());
  EXPECT_THROW(connection.write("x"), ConnectionError);
}

TEST(UsbConnection, OnlineQuery) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // nullopt: the printer does not answer
    bool read_fails;
    std::optional<bool> online;  // nullopt: the query fails
  };
  const Case cases[] = {
      {"online", std::string("\x12"), false, true},
      {"offline bit", std::string("\x1a"), false, false},
      {"only the offline bit", std::string("\x08"), false, false},
      {"other bits", std::string("\xf7", 1), false, true},
      {"zero byte", std::string("\0", 1), false, true},
      {"no answer", std::nullopt, false, std::nullopt},
      {"transfer fails", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUsbBus bus;
    auto& device = bus.add_device(kEpson, kT20II);
    UsbConnection::Timeouts timeouts;
    timeouts.status_answer = 1234ms;
    UsbConnection connection(bus, epson_target(), timeouts);
    connection.open();
    if (c.read_fails) {
      device.fail_next_read("LIBUSB_ERROR_IO");
    } else if (c.answer) {
      device.queue_answer(*c.answer);
    } else {
      device.queue_timeout();
    }
    if (c.online) {
      EXPECT_EQ(connection.is_online(), *c.online);
    } else {
      EXPECT_THROW(connection.is_online(), ConnectionError);
    }
    // DLE EOT 1, and the answer waited for within its bound.
    EXPECT_EQ(device.written(), "\x10\x04\x01");
    ASSERT_TRUE(device.last_read_timeout());
    EXPECT_EQ(*device.last_read_timeout(), 1234ms);
  }
}

TEST(UsbConnection, QueryOnAClosedConnectionFails) {
  FakeUsbBus bus;
  auto& device = bus.add_device(kEpson, kT20II);
  UsbConnection connection(bus, epson_target(), UsbConnection::Timeouts{});
  EXPECT_THROW(connection.is_online(), ConnectionError);
  EXPECT_EQ(device.written(), "");
}

TEST(UsbConnection, UnpluggedPrinterFailsAsAConnectionError) {
  FakeUsbBus bus;
  auto& device = bus.add_device(kEpson, kT20II);
  UsbConnection connection(bus, epson_target(), UsbConnection::Timeouts{});
  connection.open();
  device.unplug();
  EXPECT_THROW(connection.write("x"), ConnectionError);
  connection.close();
  EXPECT_FALSE(connection.is_open());
  EXPECT_THROW(connection.open(), ConnectionError);  // not on the bus
  device.plug();
  connection.open();
  connection.write("y");
  EXPECT_EQ(device.written(), "y");
}

// A failure of the bus reaches the caller as a ConnectionError that keeps
// the bus's error as its cause, kind included, so that a permission refused
// can be told from a printer unplugged; the log's trace shows both.
TEST(UsbConnection, FailuresKeepTheBusErrorAndItsKind) {
  using platform::UsbFailure;
  struct Case {
    const char* what;
    bool on_open;  // false: the open succeeds and the write after it fails
    std::function<void(FakeUsbBus&, test::FakeUsbPrinter&)> arrange;
    UsbFailure failure;
    const char* message_part;
  };
  const Case cases[] = {
      {"permission refused", true,
       [](auto& bus, auto&) {
         bus.fail_next_open("LIBUSB_ERROR_ACCESS: access denied", UsbFailure::access_denied);
       },
       UsbFailure::access_denied, "no permission to open the USB printer 04b8:0e15"},
      {"claimed by another program", true,
       [](auto& bus, auto&) { bus.fail_next_open("LIBUSB_ERROR_BUSY", UsbFailure::busy); },
       UsbFailure::busy, "LIBUSB_ERROR_BUSY"},
      {"not on the bus", true, [](auto&, auto& device) { device.unplug(); }, UsbFailure::not_found,
       "not found"},
      {"unplugged while open", false, [](auto&, auto& device) { device.unplug(); },
       UsbFailure::gone, "LIBUSB_ERROR_NO_DEVICE"},
      {"stalled", false, [](auto&, auto& device) { device.set_stalled(true); },
       UsbFailure::timed_out, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUsbBus bus;
    auto& device = bus.add_device(kEpson, kT20II);
    UsbConnection connection(bus, epson_target(), UsbConnection::Timeouts{});
    if (!c.on_open) connection.open();
    c.arrange(bus, device);
    try {
      if (c.on_open) {
        connection.open();
      } else {
        connection.write("x");
      }
      ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
      const auto* cause = cause_of<platform::UsbError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->failure(), c.failure);
      EXPECT_THAT(describe_trace(e), HasSubstr("Caused by: tillport::platform::UsbError: "));
    }
  }
}

// --- serial ------------------------------------------------------------

TEST(SerialConnection, SendsEveryByteUnchanged) {
  test::Pty pty;
  platform::SerialSettings settings;
  settings.device = pty.slave_path();
  settings.baudrate = 19200;
  SerialConnection connection(platform::system_serial_ports(), settings);
  EXPECT_EQ(connection.describe(), "serial " + pty.slave_path());
  EXPECT_THROW(connection.write("x"), ConnectionError);
  connection.open();
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  connection.write(all);
  EXPECT_EQ(pty.read_exact(all.size(), 5000ms), all);
  connection.close();
  EXPECT_FALSE(connection.is_open());
}

TEST(SerialConnection, AbsentDeviceFailsToOpen) {
  platform::SerialSettings settings;
  settings.device = "/nonexistent/ttyUSB9";
  SerialConnection connection(platform::system_serial_ports(), settings);
  EXPECT_THROW(connection.open(), ConnectionError);
  EXPECT_FALSE(connection.is_open());
}

// An open that fails keeps the serial layer's error as its cause: the
// errno of the failed call, or the refused setting (nothing was opened).
TEST(SerialConnection, FailedOpenKeepsTheSerialErrorAndItsErrno) {
  struct Case {
    const char* what;
    std::string device;
    int bytesize;
    int sys_errno;
    bool refused_setting;
  };
  const Case cases[] = {
      {"no such device", "/nonexistent/ttyUSB9", 8, ENOENT, false},
      {"a folder", "/", 8, EISDIR, false},
      {"a byte size no port takes", "/nonexistent/ttyUSB9", 9, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SerialSettings settings;
    settings.device = c.device;
    settings.bytesize = c.bytesize;
    SerialConnection connection(platform::system_serial_ports(), settings);
    try {
      connection.open();
      ADD_FAILURE() << "opened";
    } catch (const ConnectionError& e) {
      const auto* cause = cause_of<platform::SerialError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_STREQ(e.what(), cause->what());
      EXPECT_EQ(cause->sys_errno(), c.sys_errno);
      EXPECT_EQ(cause_of<platform::SerialSettingError>(e) != nullptr, c.refused_setting);
    }
    EXPECT_FALSE(connection.is_open());
  }
}

}  // namespace
}  // namespace tillport::escpos
