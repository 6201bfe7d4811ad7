// The POSIX serial port, driven through pseudo-terminals.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/serial.h"
#include "platform/serial_termios.h"
#include "support/pty.h"
#include "support/unprivileged.h"

namespace tillport::platform {
namespace {

using std::chrono::milliseconds;
using test::DeviceLink;
using test::Pty;
using test::PtySimulator;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPatience{5000};  // for things that should happen at once

SerialSettings settings_for(const std::string& device) {
  SerialSettings settings;
  settings.device = device;
  return settings;
}

std::string all_byte_values() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Measures how long a call took.
template <typename F>
milliseconds time_of(F&& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A returned read must have waited out its deadline, and not much longer.
void expect_waited(milliseconds elapsed, milliseconds timeout) {
  EXPECT_GE(elapsed, timeout - milliseconds(5));
  EXPECT_LT(elapsed, timeout + milliseconds(1000));
}

class SerialPortTest : public ::testing::Test {
 protected:
  std::unique_ptr<SerialPort> open(SerialSettings settings) {
    settings.device = pty_.slave_path();
    return system_serial_ports().open(settings);
  }
  std::unique_ptr<SerialPort> open() { return open(SerialSettings{}); }

  Pty pty_;
};

// --- Line settings --------------------------------------------------------

struct LineCase {
  const char* name;
  int baudrate;
  speed_t speed;
  StopBits stopbits;
  bool rtscts;
  bool xonxoff;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineSettingsTest : public SerialPortTest, public ::testing::WithParamInterface<LineCase> {};

// Starts the terminal from the opposite of every setting, so that a value
// left over from before the open cannot pass for one the port wrote.
termios everything_cooked(termios tio) {
  tio.c_iflag |=
      ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | IXON | IXOFF | IXANY | BRKINT | PARMRK | INPCK;
  tio.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC;
  tio.c_lflag |= ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;
  tio.c_cflag |= CSTOPB | CRTSCTS;
  tio.c_cflag &= ~(CLOCAL | CREAD);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;
  cfsetispeed(&tio, B50);
  cfsetospeed(&tio, B50);
  return tio;
}

TEST_P(LineSettingsTest, AppliedToTheTerminal) {
  const LineCase& c = GetParam();
  pty_.set_slave_termios(everything_cooked(pty_.slave_termios()));
  // The inverse of this case's flow and stop settings, too.
  termios before = pty_.slave_termios();
  if (c.stopbits != StopBits::one) before.c_cflag &= ~CSTOPB;
  if (c.rtscts) before.c_cflag &= ~CRTSCTS;
  if (c.xonxoff) before.c_iflag &= ~(IXON | IXOFF);
  pty_.set_slave_termios(before);

  SerialSettings settings;
  settings.baudrate = c.baudrate;
  settings.stopbits = c.stopbits;
  settings.rtscts = c.rtscts;
  settings.xonxoff = c.xonxoff;
  const auto port = open(settings);
  const termios tio = pty_.slave_termios();

  EXPECT_EQ(cfgetospeed(&tio), c.speed);
  EXPECT_EQ(cfgetispeed(&tio), c.speed);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopbits != StopBits::one);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtscts);
  EXPECT_EQ((tio.c_iflag & IXON) != 0, c.xonxoff);
  EXPECT_EQ((tio.c_iflag & IXOFF) != 0, c.xonxoff);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));

  // Raw: nothing translated, dropped, echoed or taken as a signal.
  EXPECT_EQ(
      tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | IXANY | BRKINT | PARMRK | INPCK), 0u);
  EXPECT_EQ(tio.c_oflag & (OPOST | ONLCR | OCRNL | OLCUC), 0u);
  EXPECT_EQ(tio.c_lflag & (ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

const LineCase kLineCases[] = {
    {"Default9600", 9600, B9600, StopBits::one, false, false},
    {"TwoStopBitsRtsCts", 19200, B19200, StopBits::two, true, false},
    {"OneAndAHalfStopBitsXonXoff", 115200, B115200, StopBits::one_point_five, false, true},
    {"BothFlowControls", 1200, B1200, StopBits::one, true, true},
    {"HighSpeed", 921600, B921600, StopBits::two, false, false},
};
INSTANTIATE_TEST_SUITE_P(Serial, LineSettingsTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Framing cannot be checked on a pseudo-terminal (it keeps 8N1), so the
// translation into terminal flags is checked on its own.
struct FramingCase {
  int bytesize;
  Parity parity;
  tcflag_t size_bits;
  tcflag_t parity_bits;  // of PARENB | PARODD | CMSPAR
};

TEST(SerialTermios, FramingTranslatesToFlags) {
  const FramingCase cases[] = {
      {8, Parity::none, CS8, 0},
      {7, Parity::even, CS7, PARENB},
      {7, Parity::odd, CS7, PARENB | PARODD},
      {6, Parity::mark, CS6, PARENB | PARODD | CMSPAR},
      {5, Parity::space, CS5, PARENB | CMSPAR},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytesize) + std::string(to_string(c.parity)));
    termios tio{};
    // Leftovers of a previous user, all to be replaced.
    tio.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    SerialSettings settings = settings_for("/dev/ttyS0");
    settings.bytesize = c.bytesize;
    settings.parity = c.parity;
    apply_serial_settings(tio, settings);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size_bits);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_bits);
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), 0u);
  }
}

struct InvalidSettingCase {
  const char* name;
  void (*change)(SerialSettings&);
  const char* message;
};

TEST_F(SerialPortTest, InvalidSettingsFailBeforeTheDeviceIsTouched) {
  const InvalidSettingCase cases[] = {
      {"speed", [](SerialSettings& s) { s.baudrate = 12345; }, "unsupported baud rate 12345"},
      {"zero speed", [](SerialSettings& s) { s.baudrate = 0; }, "unsupported baud rate 0"},
      {"byte size 4", [](SerialSettings& s) { s.bytesize = 4; }, "invalid byte size 4"},
      {"byte size 9", [](SerialSettings& s) { s.bytesize = 9; }, "invalid byte size 9"},
      {"write time-out", [](SerialSettings& s) { s.write_timeout = milliseconds(-1); },
       "negative write time-out"},
  };
  const termios before = pty_.slave_termios();
  for (const InvalidSettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    SerialSettings settings = settings_for(pty_.slave_path());
    c.change(settings);
    try {
      system_serial_ports().open(settings);
      ADD_FAILURE() << "opened";
    } catch (const SerialSettingError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr(pty_.slave_path()));
    }
    const termios after = pty_.slave_termios();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
  }
  EXPECT_THROW(system_serial_ports().open(SerialSettings{}), SerialSettingError);
}

TEST(SerialSettingParsing, ParityAndStopBits) {
  const std::pair<const char*, Parity> parities[] = {
      {"N", Parity::none},  {"e", Parity::even},    {"O", Parity::odd},     {"m", Parity::mark},
      {"S", Parity::space}, {"none", Parity::none}, {"Even", Parity::even}, {" o ", Parity::odd},
  };
  for (const auto& [text, parity] : parities) {
    EXPECT_EQ(parse_parity(text), parity) << text;
  }
  for (const char* bad : {"", "X", "NO", "1"}) {
    EXPECT_THROW(parse_parity(bad), SerialSettingError) << bad;
  }
  try {
    parse_parity("Z");
    ADD_FAILURE();
  } catch (const SerialSettingError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'Z'"));
  }

  const std::pair<const char*, StopBits> stops[] = {
      {"1", StopBits::one}, {"1.5", StopBits::one_point_five}, {" 2 ", StopBits::two}};
  for (const auto& [text, stop] : stops) {
    EXPECT_EQ(parse_stop_bits(text), stop) << text;
    EXPECT_EQ(parse_stop_bits(to_string(stop)), stop);
  }
  for (const char* bad : {"", "0", "3", "1.0", "one"}) {
    EXPECT_THROW(parse_stop_bits(bad), SerialSettingError) << bad;
  }
  EXPECT_EQ(stop_bits_from_number(1), StopBits::one);
  EXPECT_EQ(stop_bits_from_number(1.5), StopBits::one_point_five);
  EXPECT_EQ(stop_bits_from_number(2), StopBits::two);
  EXPECT_THROW(stop_bits_from_number(0), SerialSettingError);
  EXPECT_THROW(stop_bits_from_number(3), SerialSettingError);

  for (Parity parity : {Parity::none, Parity::even, Parity::odd, Parity::mark, Parity::space}) {
    EXPECT_EQ(parse_parity(to_string(parity)), parity);
  }
}

// --- Bytes ----------------------------------------------------------------

TEST_F(SerialPortTest, EveryByteValuePassesUntranslatedBothWays) {
  const std::string bytes = all_byte_values();
  const auto port = open();

  pty_.write(bytes);
  EXPECT_EQ(port->read(bytes.size(), kPatience), bytes);

  port->write(bytes);
  EXPECT_EQ(pty_.read_exact(bytes.size(), kPatience), bytes);

  // Line ends are not touched either: CR stays CR, LF gets no CR.
  port->write("\r\n\n\r");
  EXPECT_EQ(pty_.read_exact(4, kPatience), "\r\n\n\r");
}

TEST_F(SerialPortTest, XonXoffFromTheDeviceIsFlowControlNotData) {
  SerialSettings settings;
  settings.xonxoff = true;
  settings.write_timeout = milliseconds(300);
  const auto port = open(settings);

  pty_.write("a\x13");
  EXPECT_EQ(port->read(5, milliseconds(200)), "a");  // the XOFF is not data

  // Held off: nothing can go out, and the write gives up.
  try {
    port->write("held");
    ADD_FAILURE() << "write went through while held off";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
    EXPECT_THAT(e.what(), HasSubstr(pty_.slave_path()));
  }
  EXPECT_EQ(pty_.read_some(milliseconds(100)), "");

  pty_.write("\x11");
  port->write("go");
  EXPECT_EQ(pty_.read_exact(2, kPatience), "go");
}

TEST_F(SerialPortTest, WriteToALineThatTakesNothingTimesOut) {
  SerialSettings settings;
  settings.write_timeout = milliseconds(200);
  const auto port = open(settings);
  const std::string lots(1 << 20, 'x');  // far more than the terminal buffers
  const auto start = Clock::now();
  try {
    port->write(lots);
    ADD_FAILURE() << "a megabyte went into a terminal nobody reads";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("of 1048576 bytes written"));
  }
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

// --- Read deadlines -------------------------------------------------------

TEST_F(SerialPortTest, ReadReturnsWhatArrivedWhenTheDeadlinePasses) {
  const auto port = open();
  std::string got;
  expect_waited(time_of([&] { got = port->read(10, milliseconds(300)); }), milliseconds(300));
  EXPECT_EQ(got, "");

  pty_.write("abc");
  expect_waited(time_of([&] { got = port->read(10, milliseconds(300)); }), milliseconds(300));
  EXPECT_EQ(got, "abc");
}

TEST_F(SerialPortTest, ReadReturnsAsSoonAsAllBytesArrived) {
  const auto port = open();
  pty_.write("0123456789tail");
  std::string got;
  EXPECT_LT(time_of([&] { got = port->read(10, milliseconds(10000)); }), milliseconds(5000));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(port->read(4, kPatience), "tail");
  EXPECT_EQ(port->read(0, kPatience), "");
}

TEST_F(SerialPortTest, ZeroTimeOutTakesOnlyWhatIsWaiting) {
  const auto port = open();
  std::string got;
  EXPECT_LT(time_of([&] { got = port->read(10, milliseconds(0)); }), milliseconds(1000));
  EXPECT_EQ(got, "");

  pty_.write("xyz");
  EXPECT_EQ(port->read_byte(kPatience), 'x');
  EXPECT_LT(time_of([&] { got = port->read(10, milliseconds(0)); }), milliseconds(1000));
  EXPECT_EQ(got, "yz");
  EXPECT_EQ(port->read_byte(milliseconds(0)), std::nullopt);
  EXPECT_EQ(port->read(10, milliseconds(-5)), "");
}

// A device that keeps sending a byte now and then must not keep a read
// waiting past its deadline, for a count or for a line.
TEST_F(SerialPortTest, TrickleOfBytesDoesNotExtendTheDeadline) {
  const auto port = open();
  std::jthread trickle([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pty_.write("t");
      std::this_thread::sleep_for(milliseconds(40));
    }
  });
  struct Case {
    const char* name;
    std::function<std::string()> read;
  };
  const Case cases[] = {
      {"read", [&] { return port->read(1000, milliseconds(400)); }},
      {"read_line", [&] { return port->read_line(milliseconds(400)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    expect_waited(time_of([&] { got = c.read(); }), milliseconds(400));
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), 1000u);
  }
}

struct LineCaseData {
  const char* name;
  std::string sent;
  char eol;
  std::size_t max;
  std::vector<std::string> lines;  // successive read_line results
};

TEST_F(SerialPortTest, ReadLine) {
  const LineCaseData cases[] = {
      {"two lines", "hello\nworld\n", '\n', SerialPort::kMaxLineLength, {"hello\n", "world\n"}},
      {"CR is data", "a\rb\n", '\n', SerialPort::kMaxLineLength, {"a\rb\n"}},
      {"other end byte", "12.5\r7\r", '\r', SerialPort::kMaxLineLength, {"12.5\r", "7\r"}},
      {"longer than max", "abcdef\n", '\n', 3, {"abc", "def", "\n"}},
      {"empty line", "\nx\n", '\n', SerialPort::kMaxLineLength, {"\n", "x\n"}},
  };
  const auto port = open();
  for (const LineCaseData& c : cases) {
    SCOPED_TRACE(c.name);
    pty_.write(c.sent);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(port->read_line(kPatience, c.eol, c.max), line);
    }
    EXPECT_EQ(port->read(100, milliseconds(0)), "");
  }
}

TEST_F(SerialPortTest, ReadLineGivesThePartialLineOnTimeOut) {
  const auto port = open();
  pty_.write("part");
  std::string got;
  expect_waited(time_of([&] { got = port->read_line(milliseconds(300)); }), milliseconds(300));
  EXPECT_EQ(got, "part");
  expect_waited(time_of([&] { got = port->read_line(milliseconds(300)); }), milliseconds(300));
  EXPECT_EQ(got, "");
}

// --- Input buffer ---------------------------------------------------------

TEST_F(SerialPortTest, InputFromBeforeTheOpenAndFlushedInputAreGone) {
  pty_.write("before open");
  const auto port = open();
  EXPECT_EQ(port->read(100, milliseconds(100)), "");

  pty_.write("stale");
  port->flush_input();
  EXPECT_EQ(port->read(100, milliseconds(100)), "");

  pty_.write("fresh");
  EXPECT_EQ(port->read(5, kPatience), "fresh");
}

// --- Errors and life cycle -------------------------------------------------

TEST(SerialPortErrors, OpenOfAMissingDeviceNamesIt) {
  try {
    open_serial_port(settings_for("/dev/ttyNOSUCH9"));
    ADD_FAILURE() << "opened";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/dev/ttyNOSUCH9"));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    EXPECT_EQ(e.sys_errno(), ENOENT);
  }
}

TEST(SerialPortErrors, OpenOfSomethingThatIsNoTerminalFails) {
  const std::string path = ::testing::TempDir() + "serial_not_a_tty";
  std::ofstream(path) << "plain file";
  try {
    open_serial_port(settings_for(path));
    ADD_FAILURE() << "opened";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr(path));
    EXPECT_EQ(e.sys_errno(), ENOTTY);
  }
  std::remove(path.c_str());
}

// The message the person at the till reads when the service's user may not
// open the line, and the system's code kept for callers that react to it.
TEST_F(SerialPortTest, OpenRefusedForLackOfPermissionSaysWhatToDo) {
  ASSERT_EQ(::chmod(pty_.slave_path().c_str(), 0), 0);
  const auto outcome = test_support::run_unprivileged([&]() -> std::string {
    try {
      open_serial_port(settings_for(pty_.slave_path()));
      return "opened";
    } catch (const SerialError& e) {
      return std::to_string(e.sys_errno()) + " " + e.what();
    }
  });
  if (!outcome) GTEST_SKIP() << "running as root, and cannot become the user nobody";
  EXPECT_EQ(*outcome, std::to_string(EACCES) + " no permission to open the serial device " +
                          pty_.slave_path() +
                          "; install the package's udev rules or add the service user to the "
                          "group that owns the device");
}

TEST_F(SerialPortTest, UseAfterCloseFails) {
  const auto port = open();
  EXPECT_TRUE(port->is_open());
  port->close();
  EXPECT_FALSE(port->is_open());
  port->close();  // twice is harmless

  struct Case {
    const char* name;
    std::function<void()> use;
  };
  const Case cases[] = {
      {"write", [&] { port->write("x"); }},
      {"read", [&] { port->read(1, milliseconds(0)); }},
      {"read_line", [&] { port->read_line(milliseconds(0)); }},
      {"flush_input", [&] { port->flush_input(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.use();
      ADD_FAILURE() << "no error";
    } catch (const SerialError& e) {
      EXPECT_THAT(e.what(), HasSubstr("not open"));
      EXPECT_THAT(e.what(), HasSubstr(pty_.slave_path()));
    }
  }
  EXPECT_EQ(pty_.read_some(milliseconds(50)), "");
}

TEST_F(SerialPortTest, PortIsExclusiveWhileOpen) {
  int exclusive = -1;
  auto port = open();
  ASSERT_EQ(ioctl(pty_.slave_fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  port.reset();  // the destructor closes
  ASSERT_EQ(ioctl(pty_.slave_fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  // So the next operation can open it again.
  EXPECT_TRUE(open()->is_open());
}

TEST(SerialPortErrors, DeviceThatDisappearsFailsReadsAndWrites) {
  auto pty = std::make_unique<Pty>();
  const auto port = open_serial_port(settings_for(pty->slave_path()));
  pty.reset();
  try {
    port->read(1, kPatience);
    ADD_FAILURE() << "read from a vanished device";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("read failed"));
  }
  EXPECT_THROW(port->write("x"), SerialError);
}

TEST(SerialPortErrors, DeviceUnpluggedAndPluggedBackWorksOnTheNextOpen) {
  DeviceLink link;
  Pty first;
  link.point_to(first.slave_path());
  open_serial_port(settings_for(link.path()))->write("one");
  EXPECT_EQ(first.read_exact(3, kPatience), "one");

  link.remove();
  try {
    open_serial_port(settings_for(link.path()));
    ADD_FAILURE() << "opened an unplugged device";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr(link.path()));
  }

  Pty second;
  link.point_to(second.slave_path());
  open_serial_port(settings_for(link.path()))->write("two");
  EXPECT_EQ(second.read_exact(3, kPatience), "two");
}

// --- The simulator other tests build on ------------------------------------

TEST_F(SerialPortTest, SimulatedDeviceAnswersEachRequest) {
  std::string pending;
  PtySimulator device(pty_, [&pending](std::string_view chunk) {
    pending += chunk;
    std::string reply;
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      reply += "re:" + pending.substr(0, end + 1);
      pending.erase(0, end + 1);
    }
    return reply;
  });
  const auto port = open();
  port->write("ping\n");
  EXPECT_EQ(port->read_line(kPatience), "re:ping\n");
  port->write("pi");
  port->write("ng2\n");
  EXPECT_EQ(port->read_line(kPatience), "re:ping2\n");
  EXPECT_TRUE(device.wait_until([](std::string_view got) { return got.size() == 11; }, kPatience));
  EXPECT_EQ(device.received(), "ping\nping2\n");
}

}  // namespace
}  // namespace tillport::platform
