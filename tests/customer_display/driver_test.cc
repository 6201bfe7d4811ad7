// The display library through its entry Driver: the bytes each model puts
// on a pseudo-terminal, model choice by name and by USB id, the port's
// configuration and "auto" search, the status from the port list, and
// what a failed message leaves behind.
#include "customer_display/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <thread>

#include "customer_display/models.h"
#include "device/ports.h"
#include "display_test_support.h"
#include "support/display_simulator.h"
#include "support/fake_serial_ports.h"
#include "support/fake_usb.h"
#include "support/pty.h"
#include "support/wait.h"

namespace tillport::customer_display {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string model_name(const AbstractDriver& model) {
  if (dynamic_cast<const BixolonDriver*>(&model)) return "bixolon";
  if (dynamic_cast<const LabauDriver*>(&model)) return "labau";
  if (dynamic_cast<const EpsonDriver*>(&model)) return "epson";
  return "?";
}

}  // namespace

}  // namespace tillport::customer_display

namespace tillport::device {
void PrintTo(const DriverStatus& status, std::ostream* out) {
  *out << status.status << " " << ::testing::PrintToString(status.messages);
}
}  // namespace tillport::device

namespace tillport::customer_display {

namespace {

std::string joined(const std::vector<std::string>& writes) {
  std::string out;
  for (const auto& w : writes) out += w;
  return out;
}

// ---------------------------------------------------------------------------
// Byte streams on a pseudo-terminal

struct StreamCase {
  std::string name;
  std::string model;
  Lines lines;
  std::vector<std::string> writes;  // what the display must receive, write by write
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

std::vector<StreamCase> stream_cases() {
  const std::string bixolon_like[] = {"bixolon", "epson"};
  std::vector<StreamCase> cases;
  for (const std::string& model : bixolon_like) {
    cases.push_back(
        {model + "_ab_cd", model, {"AB", "CD"}, {kCursorOff, kClear, "AB", move_to(1, 2), "CD"}});
    cases.push_back({model + "_three_lines",
                     model,
                     {"AB", "CD", "EF"},
                     {kCursorOff, kClear, "AB", move_to(1, 2), "CD", move_to(1, 3), "EF"}});
    cases.push_back({model + "_empty_list", model, {}, {kCursorOff, kClear}});
    cases.push_back(
        {model + "_single_line", model, {"Total 12.50"}, {kCursorOff, kClear, "Total 12.50"}});
    cases.push_back({model + "_accented_text",
                     model,
                     {"Crème brûlée", "Straße 3€"},
                     {kCursorOff, kClear, "Creme brulee", move_to(1, 2), "Strasse 3?"}});
  }
  cases.push_back(
      {"labau_ab_cd", "labau", {"AB", "CD"}, {kOverwrite, kClear, "AB", kLineFeed, kReturn, "CD"}});
  cases.push_back({"labau_three_lines",
                   "labau",
                   {"AB", "CD", "EF"},
                   {kOverwrite, kClear, "AB", kLineFeed, kReturn, "CD", kLineFeed, kReturn, "EF"}});
  cases.push_back({"labau_empty_list", "labau", {}, {kOverwrite, kClear}});
  cases.push_back(
      {"labau_single_line", "labau", {"Total 12.50"}, {kOverwrite, kClear, "Total 12.50"}});
  cases.push_back({"labau_accented_text",
                   "labau",
                   {"Crème brûlée", "Straße 3€"},
                   {kOverwrite, kClear, "Creme brulee", kLineFeed, kReturn, "Strasse 3?"}});
  return cases;
}

class ModelStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ModelStream, ExactBytesOnTheLine) {
  const StreamCase& c = GetParam();
  test::Pty pty;
  test::DisplaySimulator display(pty);
  test::FakeUsbBus usb;
  LogRecorder log;
  Driver driver({{std::string(kDeviceNameKey), pty.slave_path()}}, c.model,
                platform::system_serial_ports(), usb, &log);
  EXPECT_EQ(model_name(*driver.driver()), c.model);
  driver.send_text(c.lines);

  const std::string expected = joined(c.writes);
  EXPECT_TRUE(display.wait_for_bytes(expected.size()));
  EXPECT_EQ(display.received(), expected);
  EXPECT_FALSE(driver.driver()->port_open());
  EXPECT_EQ(log.errors(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Models, ModelStream, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return info.param.name; });

// The same streams, write by write, on a port in memory.
TEST_P(ModelStream, OneWritePerCommandAndLine) {
  const StreamCase& c = GetParam();
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  test::FakeUsbBus usb;
  Driver driver({}, c.model, ports, usb);
  driver.send_text(c.lines);
  EXPECT_EQ(ports.writes(), c.writes);
  EXPECT_EQ(ports.closes(), 1);
}

// A line sent by mistake (megabytes of accented text) is cut to what a
// display can show before it is transliterated, so the message goes out at
// once and the next one is not held up.
TEST(DisplayLine, LongLineIsCutBeforeItIsTransliterated) {
  std::string huge;
  for (int i = 0; i < 1'000'000; ++i) huge += "é";
  // The cut counts characters of the line sent, not of its ASCII form.
  const std::string before_cut = std::string(kMaxLineCharacters - 1, 'a') + "ßb";
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  test::FakeUsbBus usb;
  Driver driver({}, "bixolon", ports, usb);
  driver.send_text({huge, before_cut, "AB"});
  EXPECT_EQ(ports.writes(),
            (Lines{kCursorOff, kClear, std::string(kMaxLineCharacters, 'e'), move_to(1, 2),
                   std::string(kMaxLineCharacters - 1, 'a') + "ss", move_to(1, 3), "AB"}));
}

TEST(DisplayLine, SettingsOnTheDevice) {
  struct Case {
    const char* name;
    DriverConfig extra;
    speed_t speed;
  };
  const Case cases[] = {{"default", {}, B9600},
                        {"configured rate", {{std::string(kDeviceRateKey), "19200"}}, B19200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Pty pty;
    test::DisplaySimulator display(pty);
    test::FakeSerialPorts ports;
    test::FakeUsbBus usb;
    DriverConfig config = c.extra;
    config[std::string(kDeviceNameKey)] = pty.slave_path();
    Driver driver(config, "bixolon", ports, usb);
    driver.send_text({"x"});
    EXPECT_TRUE(display.wait_for_bytes(5));

    const termios tio = pty.slave_termios();
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    ASSERT_EQ(ports.opened().size(), 1u);
    EXPECT_EQ(ports.opened()[0].device, pty.slave_path());
  }
}

// ---------------------------------------------------------------------------
// Epson's read after every write

TEST(EpsonReads, SilentDisplayCostsOneTimeoutPerWrite) {
  test::Pty pty;
  test::DisplaySimulator display(pty, test::DisplaySimulator::Answer::silent);
  test::FakeUsbBus usb;
  Driver driver(
      {{std::string(kDeviceNameKey), pty.slave_path()}, {std::string(kDeviceTimeoutKey), "0.2"}},
      "epson", platform::system_serial_ports(), usb);
  const auto start = Clock::now();
  driver.send_text({"AB", "CD"});  // five writes, each waiting out its read
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 990ms);
  EXPECT_TRUE(display.wait_for_bytes(12));
  EXPECT_EQ(display.received(), kCursorOff + kClear + "AB" + move_to(1, 2) + "CD");

  // The wait is the configured one, not some other: a second message with
  // 0.6 s costs five times that, and both stay well under what the other
  // time-out would cost (the bounds leave room for a loaded machine).
  EXPECT_LT(elapsed, 2500ms);
  Driver slower(
      {{std::string(kDeviceNameKey), pty.slave_path()}, {std::string(kDeviceTimeoutKey), "0.6"}},
      "epson", platform::system_serial_ports(), usb);
  const auto second = Clock::now();
  slower.send_text({"AB", "CD"});
  const auto slower_elapsed = Clock::now() - second;
  EXPECT_GE(slower_elapsed, 2990ms);
  EXPECT_LT(slower_elapsed, 6s);
}

TEST(EpsonReads, AnsweringDisplayIsReadOncePerWrite) {
  test::Pty pty;
  test::DisplaySimulator display(pty, test::DisplaySimulator::Answer::one_byte_per_write);
  test::FakeUsbBus usb;
  // Silent, this message would take five time-outs: 15 s.
  Driver driver(
      {{std::string(kDeviceNameKey), pty.slave_path()}, {std::string(kDeviceTimeoutKey), "3"}},
      "epson", platform::system_serial_ports(), usb);
  const auto start = Clock::now();
  driver.send_text({"AB", "CD"});
  EXPECT_LT(Clock::now() - start, 7500ms);
  EXPECT_EQ(display.answers(), 5);
  EXPECT_EQ(display.received(), kCursorOff + kClear + "AB" + move_to(1, 2) + "CD");
}

TEST(EpsonReads, OthersNeverWaitForTheDisplay) {
  for (const char* model : {"bixolon", "labau"}) {
    SCOPED_TRACE(model);
    test::Pty pty;
    test::DisplaySimulator display(pty);
    test::FakeUsbBus usb;
    Driver driver(
        {{std::string(kDeviceNameKey), pty.slave_path()}, {std::string(kDeviceTimeoutKey), "5"}},
        model, platform::system_serial_ports(), usb);
    const auto start = Clock::now();
    driver.send_text({"AB", "CD"});
    EXPECT_LT(Clock::now() - start, 4s);
  }
}

// ---------------------------------------------------------------------------
// Choosing the model

TEST(ModelChoice, ByNameMatchedExactly) {
  struct Case {
    const char* name;
    const char* model;  // null: construction fails
    const char* error;
  };
  const Case cases[] = {
      {"bixolon", "bixolon", nullptr},
      {"labau", "labau", nullptr},
      {"epson", "epson", nullptr},
      {"Bixolon", nullptr,
       "The driver Bixolon do not exist. Available driver : ['bixolon', 'labau', 'epson']"},
      {"bixolon ", nullptr,
       "The driver bixolon  do not exist. Available driver : ['bixolon', 'labau', 'epson']"},
      {"foo", nullptr,
       "The driver foo do not exist. Available driver : ['bixolon', 'labau', 'epson']"},
  };
  test::FakeSerialPorts ports;
  // A named model wins over what is attached.
  test::FakeUsbBus usb;
  usb.add_device(0x1208, 0x0780);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.model != nullptr) {
      Driver driver({}, c.name, ports, usb);
      EXPECT_EQ(model_name(*driver.driver()), c.model);
    } else {
      try {
        Driver driver({}, c.name, ports, usb);
        ADD_FAILURE() << "constructed";
      } catch (const UnknownModelError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

struct UsbCase {
  std::string name;
  std::vector<platform::UsbDeviceId> attached;  // in enumeration order
  std::string model;
  std::string debug_line;
};

void PrintTo(const UsbCase& c, std::ostream* out) { *out << c.name; }

class ModelChoiceByUsb : public ::testing::TestWithParam<UsbCase> {};

TEST_P(ModelChoiceByUsb, FirstMatchingDeviceDecides) {
  const UsbCase& c = GetParam();
  test::FakeSerialPorts ports;
  test::FakeUsbBus usb;
  for (const auto& id : c.attached) usb.add_device(id.vendor, id.product);
  LogRecorder log;
  Driver driver({}, "", ports, usb, &log);
  EXPECT_EQ(model_name(*driver.driver()), c.model);
  EXPECT_TRUE(log.has_debug(c.debug_line)) << ::testing::PrintToString(log.debug());
  EXPECT_EQ(ports.list_calls(), 0);  // no "auto": the ports are not searched
}

INSTANTIATE_TEST_SUITE_P(
    Ids, ModelChoiceByUsb,
    ::testing::Values(
        UsbCase{"labau",
                {{0x067B, 0x2303}},
                "labau",
                "Hardware found! Vendor id 0x67b Product id 0x2303 use driver labau"},
        UsbCase{"bixolon_1504_0011",
                {{0x1504, 0x0011}},
                "bixolon",
                "Hardware found! Vendor id 0x1504 Product id 0x11 use driver bixolon"},
        UsbCase{"bixolon_1504_008c",
                {{0x1504, 0x008C}},
                "bixolon",
                "Hardware found! Vendor id 0x1504 Product id 0x8c use driver bixolon"},
        UsbCase{"bixolon_0403_6001",
                {{0x0403, 0x6001}},
                "bixolon",
                "Hardware found! Vendor id 0x403 Product id 0x6001 use driver bixolon"},
        UsbCase{"epson",
                {{0x1208, 0x0780}},
                "epson",
                "Hardware found! Vendor id 0x1208 Product id 0x780 use driver epson"},
        UsbCase{"no_device", {}, "bixolon", "Not Driver found, use default driver bixolon"},
        UsbCase{"only_other_devices",
                {{0x04B8, 0x0E15}, {0x1D6B, 0x0002}},
                "bixolon",
                "Not Driver found, use default driver bixolon"},
        UsbCase{"epson_enumerated_first",
                {{0x04B8, 0x0E15}, {0x1208, 0x0780}, {0x067B, 0x2303}},
                "epson",
                "Hardware found! Vendor id 0x1208 Product id 0x780 use driver epson"},
        UsbCase{"labau_enumerated_first",
                {{0x067B, 0x2303}, {0x1208, 0x0780}},
                "labau",
                "Hardware found! Vendor id 0x67b Product id 0x2303 use driver labau"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The port's configuration

TEST(PortConfiguration, ValuesAndDefaults) {
  struct Case {
    const char* name;
    DriverConfig config;
    PortConfig expected;
  };
  const std::string name(kDeviceNameKey), rate(kDeviceRateKey), timeout(kDeviceTimeoutKey);
  const Case cases[] = {
      {"defaults", {}, {"/dev/ttyUSB0", 9600, 0.05}},
      {"all three",
       {{name, "/dev/ttyS1"}, {rate, "19200"}, {timeout, "0.2"}},
       {"/dev/ttyS1", 19200, 0.2}},
      {"blanks and signs", {{rate, " +4800 "}, {timeout, " 1 "}}, {"/dev/ttyUSB0", 4800, 1.0}},
      {"unknown key ignored", {{"customer_display_colour", "green"}}, {"/dev/ttyUSB0", 9600, 0.05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PortConfig got = read_port_config(c.config);
    EXPECT_EQ(got.device_name, c.expected.device_name);
    EXPECT_EQ(got.device_rate, c.expected.device_rate);
    EXPECT_DOUBLE_EQ(got.device_timeout, c.expected.device_timeout);
  }
}

TEST(PortConfiguration, ValuesThatDoNotConvertFailConstruction) {
  struct Case {
    std::string key;
    std::string value;
    std::string message;
  };
  const std::string rate(kDeviceRateKey), timeout(kDeviceTimeoutKey);
  const Case cases[] = {
      {rate, "fast", "customer_display_device_rate: 'fast' is not a whole number"},
      {rate, "9600.5", "customer_display_device_rate: '9600.5' is not a whole number"},
      {rate, "", "customer_display_device_rate: '' is not a whole number"},
      {rate, "99999999999", "customer_display_device_rate: '99999999999' is not a whole number"},
      {timeout, "soon", "customer_display_device_timeout: 'soon' is not a number of seconds"},
      {timeout, "", "customer_display_device_timeout: '' is not a number of seconds"},
      {timeout, "nan", "customer_display_device_timeout: 'nan' is not a number of seconds"},
      {timeout, "inf", "customer_display_device_timeout: 'inf' is not a number of seconds"},
      {timeout, "7200", "customer_display_device_timeout: 7200 seconds is more than 3600"},
  };
  test::FakeSerialPorts ports;
  test::FakeUsbBus usb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    try {
      Driver driver({{c.key, c.value}}, "labau", ports, usb);
      ADD_FAILURE() << "constructed";
    } catch (const ConfigValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(ports.opened().size(), 0u);
}

TEST(PortConfiguration, AutoTakesTheFirstSerialLookingPort) {
  struct Case {
    const char* name;
    std::vector<platform::PortInfo> ports;
    std::string device;  // empty: none found
  };
  const Case cases[] = {
      {"usb serial adapter",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB-Serial Controller"}},
       "/dev/ttyUSB0"},
      {"prolific", {{"/dev/ttyUSB3", "Prolific USB-to-Serial Comm Port"}}, "/dev/ttyUSB3"},
      {"lower-case marks",
       {{"/dev/ttyUSB1", "usb serial"}, {"/dev/ttyUSB2", "prolific"}},
       "/dev/ttyUSB1"},
      {"fvdi", {{"/dev/ttyUSB0", "FT232R"}, {"/dev/ttyUSB1", "FVDI adapter"}}, "/dev/ttyUSB1"},
      {"virtual com", {{"/dev/ttyACM0", "USB Virtual COM"}}, "/dev/ttyACM0"},
      {"first of two in list order",
       {{"/dev/ttyUSB4", "Prolific"}, {"/dev/ttyUSB5", "USB-Serial Controller"}},
       "/dev/ttyUSB4"},
      {"marks are case-sensitive", {{"/dev/ttyUSB0", "SERIAL"}, {"/dev/ttyUSB1", "PROLIFIC"}}, ""},
      {"nothing serial-looking",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyACM0", "FT232R USB UART"}},
       ""},
      {"no ports", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeSerialPorts ports;
    ports.set_ports(c.ports);
    test::FakeUsbBus usb;
    LogRecorder log;
    Driver driver({{std::string(kDeviceNameKey), "auto"}}, "bixolon", ports, usb, &log);
    EXPECT_EQ(driver.driver()->device_name(), c.device);
    EXPECT_EQ(ports.list_calls(), 1);  // once, at construction
    EXPECT_FALSE(log.debug().empty());
    EXPECT_THAT(log.debug().front(), StartsWith("Serial ports found: ["));
  }
}

// A display plugged in after start-up: the attached devices choose the
// model again, at most once a second without hot-plug events and at once
// with them; a display unplugged keeps its model.
TEST(DisplayPluggedInLater, TheDevicesChooseTheModelAgain) {
  for (const bool hotplug : {false, true}) {
    SCOPED_TRACE(hotplug ? "hot-plug events" : "no hot-plug events");
    test::FakeSerialPorts ports;
    test::FakeUsbBus usb;
    usb.set_hotplug(hotplug);
    LogRecorder log;
    Driver driver({}, "", ports, usb, &log);
    ASSERT_EQ(model_name(*driver.driver()), "bixolon");

    test::FakeUsbPrinter& epson = usb.add_device(0x1208, 0x0780);
    driver.get_status();
    if (!hotplug) {
      EXPECT_EQ(model_name(*driver.driver()), "bixolon") << "looked again within a second";
      std::this_thread::sleep_for(Driver::kLookInterval + 100ms);
      driver.get_status();
    }
    EXPECT_EQ(model_name(*driver.driver()), "epson");
    EXPECT_TRUE(log.has_debug("Hardware found! Vendor id 0x1208 Product id 0x780 use driver epson"));

    // The model in use before is not touched by the look: whoever holds it
    // finishes with it.
    const std::shared_ptr<AbstractDriver> held = driver.driver();
    epson.unplug();
    std::this_thread::sleep_for(Driver::kLookInterval + 100ms);
    driver.get_status();
    EXPECT_EQ(driver.driver(), held) << "a display unplugged keeps its model";
  }
}

// An "auto" port that is not listed is searched for again: the display
// found when it comes, and on its new port when it comes back elsewhere.
TEST(DisplayPluggedInLater, AnAutoPortIsSearchedForAgain) {
  test::FakeSerialPorts ports;
  ports.set_ports({{"/dev/ttyS0", "ttyS0"}});
  test::FakeUsbBus usb;
  Driver driver({{std::string(kDeviceNameKey), "auto"}}, "bixolon", ports, usb);
  EXPECT_EQ(driver.get_status().status, "disconnected");

  ports.set_ports({{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB-Serial Controller"}});
  const auto connected_on = [&](const std::string& device) {
    return ::tillport::test_support::wait_until(
        [&] { return driver.get_status().status == "connected" &&
                     driver.driver()->device_name() == device; },
        3s);
  };
  EXPECT_TRUE(connected_on("/dev/ttyUSB0"));
  ports.set_ports({{"/dev/ttyUSB1", "USB-Serial Controller"}});
  EXPECT_TRUE(connected_on("/dev/ttyUSB1"));
  // A port that stays listed is not searched for again.
  const int lists = ports.list_calls();
  std::this_thread::sleep_for(Driver::kLookInterval + 100ms);
  driver.get_status();
  EXPECT_EQ(ports.list_calls(), lists + 2) << "the status's list and the look's, no search";
}

TEST(PortConfiguration, AutoFindingNothingFailsEveryMessage) {
  test::FakeSerialPorts ports;
  ports.set_ports({{"/dev/ttyS0", "ttyS0"}});
  test::FakeUsbBus usb;
  LogRecorder log;
  Driver driver({{std::string(kDeviceNameKey), "auto"}}, "labau", ports, usb, &log);
  EXPECT_THROW(driver.send_text({"AB"}), platform::SerialError);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_THAT(log.errors()[0], StartsWith("Exception in serial connection: "));
  EXPECT_EQ(driver.get_status(),
            (device::DriverStatus{"disconnected", {"Available device:", "ttyS0"}}));
}

// ---------------------------------------------------------------------------
// Status from the port list

TEST(Status, FromThePortList) {
  struct Case {
    const char* name;
    std::vector<platform::PortInfo> ports;
    device::DriverStatus expected;
  };
  const Case cases[] = {
      {"connected",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB-Serial Controller"}},
       {"connected", {}}},
      {"disconnected",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB1", "Prolific USB-to-Serial Comm Port"}},
       {"disconnected", {"Available device:", "ttyS0", "Prolific USB-to-Serial Comm Port"}}},
      {"no ports", {}, {"disconnected", {"Available device:"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeSerialPorts ports;
    ports.set_ports(c.ports);
    test::FakeUsbBus usb;
    LogRecorder log;
    Driver driver({}, "bixolon", ports, usb, &log);
    EXPECT_EQ(driver.get_status(), c.expected);
    EXPECT_EQ(ports.opened().size(), 0u);  // nothing opened, nothing sent
    EXPECT_TRUE(log.has_debug(device::describe_ports(c.ports)));
  }
}

TEST(Status, ListFailureReachesTheCaller) {
  test::FakeSerialPorts ports;
  ports.fail_list("no device tree");
  test::FakeUsbBus usb;
  Driver driver({}, "bixolon", ports, usb);
  EXPECT_THROW(driver.get_status(), platform::SerialError);
}

// A display configured through a stable link to its port (as udev's
// /dev/serial/by-id/ names are) is the listed port it leads to.
TEST(Status, LinkToAListedPortIsConnected) {
  test::Pty pty;
  test::DeviceLink link("usb-Prolific_Technology_Inc.-port0");
  link.point_to(pty.slave_path());
  test::FakeSerialPorts ports;
  ports.set_ports({{"/dev/ttyS0", "ttyS0"}, {pty.slave_path(), "Prolific"}});
  test::FakeUsbBus usb;
  Driver driver({{std::string(kDeviceNameKey), link.path()}}, "bixolon", ports, usb);
  EXPECT_EQ(driver.get_status(), (device::DriverStatus{"connected", {}}));
  link.remove();
  EXPECT_EQ(driver.get_status(),
            (device::DriverStatus{"disconnected", {"Available device:", "ttyS0", "Prolific"}}));
}

// A bus that cannot be read is not "no display attached": the default model
// is taken, and the log says why.
TEST(ModelChoice, UnreadableUsbBusIsLogged) {
  test::FakeSerialPorts ports;
  test::FakeUsbBus usb;
  usb.add_device(0x067B, 0x2303);
  usb.fail_listing("no permission to list the USB devices");
  LogRecorder log;
  Driver driver({}, "", ports, usb, &log);
  EXPECT_EQ(model_name(*driver.driver()), "bixolon");
  EXPECT_EQ(log.errors(), (Lines{"The USB devices cannot be read (no permission to list the USB "
                                 "devices): use default driver bixolon"}));
  EXPECT_FALSE(log.has_debug("Not Driver found, use default driver bixolon"));
}

// ---------------------------------------------------------------------------
// Failures: logged, passed on, and the port closed on every path

TEST(FailedMessage, PortIsClosedWhateverWriteFails) {
  struct Case {
    const char* model;
    std::size_t writes;  // of the message AB / CD
  };
  for (const Case& c : {Case{"bixolon", 5}, Case{"labau", 6}, Case{"epson", 5}}) {
    for (std::size_t failing = 1; failing <= c.writes; ++failing) {
      SCOPED_TRACE(std::string(c.model) + " failing write " + std::to_string(failing));
      test::FakeSerialPorts ports;
      ports.use_memory_ports();
      ports.fail_write_number(failing, "write failed: device gone");
      test::FakeUsbBus usb;
      LogRecorder log;
      Driver driver({}, c.model, ports, usb, &log);
      EXPECT_THROW(driver.send_text({"AB", "CD"}), platform::SerialError);
      EXPECT_EQ(ports.writes().size(), failing - 1);
      EXPECT_EQ(ports.closes(), 1);
      EXPECT_EQ(ports.open_now(), 0);
      EXPECT_FALSE(driver.driver()->port_open());
      // Logged once, before the port is closed.
      const auto all = log.all();
      ASSERT_GE(all.size(), 2u);
      EXPECT_EQ(all[all.size() - 2],
                "ERROR:Exception in serial connection: /dev/ttyUSB0: write failed: device gone");
      EXPECT_EQ(all.back(), "DEBUG:Closing serial port for customer display");
    }
  }
}

TEST(FailedMessage, PortThatDoesNotOpen) {
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  ports.fail_next_open("No such file or directory");
  test::FakeUsbBus usb;
  LogRecorder log;
  Driver driver({}, "bixolon", ports, usb, &log);
  EXPECT_THROW(driver.send_text({"AB"}), platform::SerialError);
  EXPECT_EQ(log.errors(),
            Lines{"Exception in serial connection: /dev/ttyUSB0: No such file or directory"});
  EXPECT_FALSE(log.has_debug("Closing serial port for customer display"));
  EXPECT_EQ(ports.closes(), 0);
  // The next message opens afresh.
  driver.send_text({"AB"});
  EXPECT_EQ(ports.writes(), (Lines{kCursorOff, kClear, "AB"}));
  EXPECT_EQ(ports.closes(), 1);
}

TEST(FailedMessage, CursorBeyondOneByteWritesNoMove) {
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  test::FakeUsbBus usb;
  Driver driver({}, "bixolon", ports, usb);
  Lines lines(256, "x");  // the move after line 255 would be to row 256
  EXPECT_THROW(driver.send_text(lines), Error);
  const auto writes = ports.writes();
  ASSERT_EQ(writes.size(), 2u + 255 + 254);
  EXPECT_EQ(writes.back(), "x");
  EXPECT_EQ(writes[writes.size() - 2], move_to(1, 255));
  EXPECT_EQ(ports.open_now(), 0);
}

TEST(FailedMessage, DisplayUnpluggedAndPluggedBack) {
  test::DeviceLink link("ttyUSB0");
  auto pty = std::make_unique<test::Pty>();
  auto display = std::make_unique<test::DisplaySimulator>(*pty);
  link.point_to(pty->slave_path());
  test::FakeUsbBus usb;
  LogRecorder log;
  Driver driver({{std::string(kDeviceNameKey), link.path()}}, "bixolon",
                platform::system_serial_ports(), usb, &log);

  driver.send_text({"Before"});
  EXPECT_TRUE(display->wait_for_screen({"Before"}));

  display.reset();  // the adapter goes away with its device node
  pty.reset();
  link.remove();
  EXPECT_THROW(driver.send_text({"Lost"}), platform::SerialError);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_THAT(log.errors()[0], StartsWith("Exception in serial connection: "));

  pty = std::make_unique<test::Pty>();
  display = std::make_unique<test::DisplaySimulator>(*pty);
  link.point_to(pty->slave_path());
  driver.send_text({"Back"});
  EXPECT_TRUE(display->wait_for_screen({"Back"}));
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST(DebugLines, OneMessageStepByStep) {
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  test::FakeUsbBus usb;
  LogRecorder log;
  Driver driver({}, "bixolon", ports, usb, &log);
  driver.send_text({"AB", "CD"});
  EXPECT_THAT(
      log.debug(),
      ElementsAre("Opening serial port /dev/ttyUSB0 for customer display with baudrate 9600",
                  "Serial port /dev/ttyUSB0 is open", "LCD cursor set to off",
                  "Preparing to send the following lines to LCD: ['AB', 'CD']",
                  "Customer display cleared", "Move cursor to column 1 and line 2",
                  "Closing serial port for customer display"));
}

}  // namespace
}  // namespace tillport::customer_display
