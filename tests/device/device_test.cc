// What the serial device libraries share: number texts, the port list's
// status and search, log lines, and the port held for one operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device/log.h"
#include "device/numbers.h"
#include "device/operation_port.h"
#include "device/ports.h"
#include "support/fake_serial_ports.h"
#include "support/pty.h"

namespace tillport::device {

// googletest finds this through argument-dependent lookup when a status comparison fails, so the
// message shows the status word and its list. It stays outside the unnamed namespace for that
// lookup.
void PrintTo(const DriverStatus& status, std::ostream* out) {
  *out << status.status << " " << ::testing::PrintToString(status.messages);
}

namespace {

// Each text goes through both parsers, and std::nullopt stands for a refusal. A fraction is
// refused as a whole number, not truncated: "12.5" gives no whole value but 12.5 as a decimal.
TEST(Numbers, WholeAndDecimalTexts) {
  struct Case {
    const char* text;
    std::optional<long long> whole;
    std::optional<double> decimal;
  };
  // The last two rows cover overflow: 1e999 exceeds a double and is refused, while twenty nines
  // exceed long long but still parse as a decimal, rounding to exactly 1e20.
  const Case cases[] = {
      {"9600", 9600, 9600.0},
      {" +19200 ", 19200, 19200.0},
      {"-3", -3, -3.0},
      {"12.5", std::nullopt, 12.5},
      {"+0.05", std::nullopt, 0.05},
      // One '+' only, and never before another sign.
      {"+-5", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"-+5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
      {"5 5", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty and blank texts visible in a failure message.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(parse_whole_number(c.text), c.whole);
    EXPECT_EQ(parse_decimal_number(c.text), c.decimal);
  }
}

TEST(Ports, AutoSearchTakesTheFirstPortWhoseDescriptionHasAMark) {
  constexpr std::string_view marks[] = {"Serial", "Prolific"};
  using Ports = std::vector<platform::PortInfo>;
  // Port order decides, not path or mark order: ttyS0 holds neither mark, and ttyUSB1 is listed
  // ahead of ttyUSB0, so it wins.
  EXPECT_EQ(find_auto_device(Ports{{"/dev/ttyS0", "ttyS0"},
                                   {"/dev/ttyUSB1", "Prolific USB-to-Serial"},
                                   {"/dev/ttyUSB0", "USB-Serial Controller"}},
                             marks),
            "/dev/ttyUSB1");
  // Matching is case-sensitive, so "usb-serial" does not contain "Serial"; no match gives an empty
  // string.
  EXPECT_EQ(find_auto_device(Ports{{"/dev/ttyUSB0", "usb-serial"}}, marks), "");
  EXPECT_EQ(find_auto_device(Ports{}, marks), "");
}

TEST(Ports, StatusFromTheListFollowsLinksOnBothSides) {
  test::Pty pty;
  test::DeviceLink link("usb-FTDI_FT232R-if00-port0");
  link.point_to(pty.slave_path());
  const std::vector<platform::PortInfo> by_target = {{"/dev/ttyS0", "ttyS0"},
                                                     {pty.slave_path(), "FT232R"}};
  // Here the list itself holds the link, so asking for the real path must resolve the listed side.
  const std::vector<platform::PortInfo> by_link = {{link.path(), "FT232R"}};
  const DriverStatus connected{"connected", {}};
  EXPECT_EQ(port_list_status(by_target, pty.slave_path()), connected);
  EXPECT_EQ(port_list_status(by_target, link.path()), connected);
  EXPECT_EQ(port_list_status(by_link, pty.slave_path()), connected);
  // The messages carry the ports' descriptions in list order, not their paths. With no ports, the
  // heading still stands alone.
  EXPECT_EQ(port_list_status(by_target, "/dev/tillport-none"),
            (DriverStatus{"disconnected", {"Available device:", "ttyS0", "FT232R"}}));
  EXPECT_EQ(port_list_status({}, ""), (DriverStatus{"disconnected", {"Available device:"}}));
  // A link that leads nowhere names no listed port.
  link.remove();
  EXPECT_EQ(port_list_status(by_target, link.path()).status, "disconnected");
}

// Keeps written lines in memory. write() does not filter, so a debug line is dropped only if the
// caller asks enabled_for() first.
class Lines final : public Log {
 public:
  bool enabled_for(Level level) const override { return level != Level::debug || debug_on; }
  void write(Level, std::string_view line) override { lines.emplace_back(line); }
  bool debug_on = true;
  std::vector<std::string> lines;
};

TEST(Logging, EveryLineIsMadePrintableOnce) {
  Lines log;
  log.error("a\r\nERROR:forged \x1b[31m");
  log.warning(printable("tab\there"));  // escaping twice changes nothing
  log.debug_on = false;
  log.debug("dropped");
  // CR, LF and ESC become visible text, so one call stays one line. The backslash is not itself
  // escaped, which is why a second pass leaves "tab\\there" alone.
  EXPECT_THAT(log.lines, ::testing::ElementsAre("a\\r\\nERROR:forged \\x1B[31m", "tab\\there"));

  test::FakeSerialPorts ports;
  ports.set_ports({{"/dev/ttyUSB0", "USB-Serial Controller"}});
  log.debug_on = true;
  list_ports(ports, log);
  EXPECT_EQ(log.lines.back(), "Serial ports found: [('/dev/ttyUSB0', 'USB-Serial Controller')]");
  EXPECT_EQ(quoted_list({"AB", "CD"}), "['AB', 'CD']");
}

TEST(OperationPort, ClosedOnEveryPathAfterItsClosingLine) {
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  Lines log;
  // The slot is declared outside both scopes because each OperationPort works on it by reference
  // and must not outlive it.
  std::unique_ptr<platform::SerialPort> slot;
  // Left by an exception while open.
  try {
    // Declared inside the try block so that unwinding destroys it before the checks below run.
    OperationPort port(slot, log, "Closing the port");
    port.open(ports, {});
    EXPECT_EQ(ports.open_now(), 1);
    throw Error("write failed");
  } catch (const Error&) {
  }
  EXPECT_EQ(ports.open_now(), 0);
  EXPECT_EQ(ports.closes(), 1);
  EXPECT_EQ(slot, nullptr);
  EXPECT_THAT(log.lines, ::testing::ElementsAre("Closing the port"));

  // An open that fails leaves nothing to close and logs no closing line.
  ports.fail_next_open("no such device");
  {
    OperationPort port(slot, log, "Closing the port");
    // The exception is caught here, so the destructor still runs normally at the end of the block,
    // with no open port.
    EXPECT_THROW(port.open(ports, {}), platform::SerialError);
  }
  // Both counts carry over from the first half: one line and one close, unchanged by the failed
  // open.
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(ports.closes(), 1);
}

}  // namespace
}  // namespace tillport::device
