// Serial ports: line settings, an open port, and the factory that opens and
// lists ports.
//
// A port is a device opened by path ("/dev/ttyUSB0", a pseudo-terminal, a
// symbolic link to either) with exactly the line settings given in
// SerialSettings: nothing is inherited from whoever used the device
// before. The line is raw: no echo, no line editing, no signal characters,
// no CR/LF or case translation in either direction, and no byte is
// stripped to 7 bits, so every byte value 0x00..0xFF passes unchanged. With
// `xonxoff` set, 0x11 (XON) and 0x13 (XOFF) received from the device are
// taken by the operating system as flow control and never reach read().
//
// Time-outs. Every read takes its own time-out, which is a deadline for the
// whole call measured from the moment the call starts: bytes that keep
// trickling in do not extend it. A time-out of 0 means "do not wait":
// the call returns at once with whatever the operating system has already
// received. A negative time-out counts as 0. A read that times out is not
// an error; it returns the bytes that did arrive, possibly none.
//
// Writes. write() returns once every byte has been handed to the operating
// system's output buffer (not necessarily sent on the wire yet). It is
// bounded by SerialSettings::write_timeout, the longest it waits without
// the line accepting a single byte, so that a stuck line (flow control held
// off, device gone) fails the call instead of blocking for ever, while a
// long write on a slow line that keeps moving never times out. On time-out
// it throws SerialError; the bytes accepted before that stay sent.
//
// Threads. A SerialPort is used by one thread at a time: it holds no lock,
// and two threads reading, or one reading while another closes, is a bug
// of the caller. Different ports are independent. The SerialPorts factory
// keeps no state and may be used from any thread.
//
// Failures throw SerialError (a tillport::Error) whose message names the
// device and, for a failed system call, the operating system's text for
// the error. Invalid settings throw SerialSettingError before the device
// is touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tillport::platform {

// A failure of a serial port: opening, configuring, reading, writing, or a
// port used after close.
class SerialError : public Error {
 public:
  // sys_errno: the errno of the failed system call, 0 when none.
  explicit SerialError(const std::string& what, int sys_errno = 0)
      : Error(what), sys_errno_(sys_errno) {}

  int sys_errno() const noexcept { return sys_errno_; }

 private:
  int sys_errno_;
};

// A setting that no port can take (byte size 9, an unknown parity code, a
// speed the system does not offer). Nothing was opened.
class SerialSettingError : public SerialError {
 public:
  using SerialError::SerialError;
};

enum class Parity { none, even, odd, mark, space };

// POSIX has one "more than one stop bit" setting: one_point_five asks the
// UART for its long stop, which hardware makes 1.5 bits with 5 data bits
// and 2 bits otherwise.
enum class StopBits { one, one_point_five, two };

// Parity from its one-letter code "N", "E", "O", "M" or "S" (any case); the
// words "none", "even", "odd", "mark" and "space" are accepted as well.
// Throws SerialSettingError naming the value otherwise.
Parity parse_parity(std::string_view code);

// Stop bits from their text "1", "1.5" or "2" (surrounding blanks ignored).
// Throws SerialSettingError naming the value otherwise.
StopBits parse_stop_bits(std::string_view text);

// Stop bits from a number (a configuration or JSON value): 1, 1.5 or 2.
// Throws SerialSettingError otherwise.
StopBits stop_bits_from_number(double value);

// "N", "E", "O", "M", "S" and "1", "1.5", "2": short forms for logs.
std::string_view to_string(Parity parity);
std::string_view to_string(StopBits stop_bits);

// The longest a write waits, by default, for a stuck line to take a byte.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{10'000};

// Everything needed to open a port. Default: 9600 baud, 8N1, no flow
// control.
struct SerialSettings {
  std::string device;   // path of the device
  int baudrate = 9600;  // a standard rate: 50 ... 4000000
  int bytesize = 8;     // data bits: 5, 6, 7 or 8
  Parity parity = Parity::none;
  StopBits stopbits = StopBits::one;
  bool rtscts = false;   // hardware flow control
  bool xonxoff = false;  // software flow control, both directions
  // How long one write may wait without the line accepting any byte. 0:
  // never wait; whatever the output buffer cannot take at once fails the
  // write.
  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;
};

// One line of debug text: "/dev/ttyUSB0 9600 8N1 rtscts=0 xonxoff=0".
std::string describe(const SerialSettings& settings);

// An open serial port. Closed by close() or by the destructor. See the
// file comment for time-outs and the thread rule.
class SerialPort {
 public:
  // Default cap of read_line: a line longer than this is returned in pieces.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;

  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  virtual ~SerialPort() = default;

  // Reads up to n bytes, returning as soon as n have arrived or the time-out
  // has passed, whichever is first: fewer than n (possibly none) on
  // time-out. n == 0 returns an empty string at once. Throws SerialError
  // when the port is closed or the device fails or disappears.
  virtual std::string read(std::size_t n, std::chrono::milliseconds timeout) = 0;

  // Writes every byte (see the file comment for the bound). Throws
  // SerialError when the port is closed, the device fails, or the line
  // accepts nothing for the write time-out.
  virtual void write(std::string_view bytes) = 0;

  // Discards what has been received and not yet read.
  virtual void flush_input() = 0;

  virtual bool is_open() const = 0;

  // Releases the device. Closing a closed port does nothing. Never throws.
  virtual void close() noexcept = 0;

  // One byte, or nothing when none arrived within the time-out.
  std::optional<char> read_byte(std::chrono::milliseconds timeout);

  // Reads up to and including the first `eol`, at most `max` bytes, all
  // within one deadline. Returns the partial line (possibly empty) on
  // time-out, and the first `max` bytes without `eol` when the line is
  // longer; nothing after `eol` is consumed.
  std::string read_line(std::chrono::milliseconds timeout, char eol = '\n',
                        std::size_t max = kMaxLineLength);
};

// What list() reports of one port.
struct PortInfo {
  std::string device;       // "/dev/ttyUSB0": what SerialSettings::device takes
  std::string description;  // USB product string of an adapter, else "ttyUSB0"
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// The serial facility as plugins see it. Production code uses
// system_serial_ports(); tests hand a fake.
class SerialPorts {
 public:
  virtual ~SerialPorts() = default;

  // Opens settings.device with the settings. The caller owns the result.
  // The port starts with an empty input: bytes the device sent before the
  // open are discarded. While it is open, other unprivileged opens of the
  // same device fail as busy, so two users cannot interleave on one line.
  // Throws SerialSettingError for invalid settings, SerialError when the
  // device cannot be opened (absent, busy, no permission, not a terminal).
  // A device the system refuses to this process (EACCES, EPERM) is
  // reported with no_permission_message() of "serial device <path>"
  // (platform/device_access.h), sys_errno keeping the system's code.
  virtual std::unique_ptr<SerialPort> open(const SerialSettings& settings) = 0;

  // The serial ports present, sorted by device name. Ports the system
  // merely reserves names for (virtual consoles, UART slots with no UART
  // behind them) are left out. An empty list when nothing can be found;
  // never throws for a missing or unreadable device tree.
  virtual std::vector<PortInfo> list() = 0;
};

// The real facility of this system. Lives for the whole process.
SerialPorts& system_serial_ports();

// Whether `device` is named as this system names its serial ports: on
// POSIX systems a path beginning "/dev/tty" (a symbolic link of that name
// counts, wherever it leads); on Windows any name (COM1, \\.\COM10), which
// is not checked. A plain test of the name: the device need not exist.
bool is_serial_device_name(std::string_view device);

// Opens a real port directly; the same as system_serial_ports().open().
std::unique_ptr<SerialPort> open_serial_port(const SerialSettings& settings);

}  // namespace tillport::platform
