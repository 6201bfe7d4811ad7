// Serial ports on POSIX terminals (termios), kept non-blocking; every wait
// is a poll() bounded by the caller's deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include "platform/device_access.h"
#include "platform/file_descriptor.h"
#include "platform/serial.h"
#include "platform/serial_sysfs.h"
#include "platform/serial_termios.h"

namespace tillport::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string error_text(int err) { return std::system_category().message(err); }

// Now plus the time-out, saturating instead of overflowing for huge ones.
Clock::time_point deadline_after(milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= milliseconds::zero()) return now;
  if (timeout >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// poll()'s time-out for a deadline: rounded up, so that a wake-up is never
// before the deadline, and clamped to what an int holds.
int poll_timeout(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string device, FileDescriptor fd, milliseconds write_timeout)
      : device_(std::move(device)), fd_(std::move(fd)), write_timeout_(write_timeout) {}
  ~PosixSerialPort() override { close(); }

  // Takes the line for this port alone and applies the settings. On
  // failure the caller drops the port, whose close() gives the line back.
  void configure(const SerialSettings& settings) {
    const int fd = fd_.get();
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) fail("could not configure port ", errno);
    // Exclusive use until close(): a second user of the line would steal
    // bytes from the first and interleave its writes with them.
    if (::ioctl(fd, TIOCEXCL) != 0) fail("could not configure port ", errno);
    apply_serial_settings(tio, settings);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) fail("could not configure port ", errno);
    // Whatever the device sent before this open belongs to nobody.
    if (::tcflush(fd, TCIFLUSH) != 0) fail("could not configure port ", errno);
  }

  std::string read(std::size_t n, milliseconds timeout) override {
    const int fd = open_fd();
    std::string out(n, '\0');
    std::size_t got = 0;
    const auto deadline = deadline_after(timeout);
    while (got < n) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, poll_timeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail("read failed on port ", errno);
      }
      if (ready == 0) {
        if (Clock::now() >= deadline) break;
        continue;
      }
      if (pfd.revents & POLLNVAL) fail("read failed on port ", EBADF);
      const ssize_t count = ::read(fd, out.data() + got, n - got);
      if (count > 0) {
        got += static_cast<std::size_t>(count);
        continue;
      }
      if (count == 0) {
        // With VMIN = VTIME = 0 a read of an idle line also gives 0, but
        // poll() has just said there is something: a hang-up.
        throw SerialError("read failed on port " + device_ +
                          ": the device reported data but returned none (disconnected?)");
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      fail("read failed on port ", errno);
    }
    out.resize(got);
    return out;
  }

  void write(std::string_view bytes) override {
    const int fd = open_fd();
    std::size_t done = 0;
    auto stall_deadline = deadline_after(write_timeout_);
    while (done < bytes.size()) {
      const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (count > 0) {
        done += static_cast<std::size_t>(count);
        stall_deadline = deadline_after(write_timeout_);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        fail("write failed on port ", errno);
      // The output buffer is full: wait for room, but not past the deadline.
      if (Clock::now() >= stall_deadline) {
        throw SerialError("write timed out on port " + device_ + ": " + std::to_string(done) +
                          " of " + std::to_string(bytes.size()) +
                          " bytes written, then the line took nothing for " +
                          std::to_string(write_timeout_.count()) + " ms");
      }
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, poll_timeout(stall_deadline));
      if (ready < 0 && errno != EINTR) fail("write failed on port ", errno);
      if (ready > 0 && !(pfd.revents & POLLOUT) && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        fail("write failed on port ", (pfd.revents & POLLNVAL) ? EBADF : EIO);
      }
    }
  }

  void flush_input() override {
    if (::tcflush(open_fd(), TCIFLUSH) != 0) fail("could not flush input of port ", errno);
  }

  bool is_open() const override { return fd_.valid(); }

  void close() noexcept override {
    if (!fd_) return;
    // The exclusive flag belongs to the terminal, not to this descriptor:
    // left set, it would lock out the next open while anyone else (a
    // pseudo-terminal's other holder) keeps the terminal alive.
    ::ioctl(fd_.get(), TIOCNXCL);
    fd_.reset();
  }

 private:
  int open_fd() const {
    if (!fd_) throw SerialError("port " + device_ + " is not open", EBADF);
    return fd_.get();
  }

  [[noreturn]] void fail(const char* what, int err) const {
    throw SerialError(what + device_ + ": " + error_text(err), err);
  }

  const std::string device_;
  FileDescriptor fd_;
  const milliseconds write_timeout_;
};

class PosixSerialPorts final : public SerialPorts {
 public:
  std::unique_ptr<SerialPort> open(const SerialSettings& settings) override {
    return open_serial_port(settings);
  }
  std::vector<PortInfo> list() override { return list_serial_ports(); }
};

}  // namespace

std::optional<speed_t> baud_constant(int baudrate) {
  struct Rate {
    int baud;
    speed_t constant;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},
#ifdef B57600
      {57600, B57600},
#endif
#ifdef B115200
      {115200, B115200},
#endif
#ifdef B230400
      {230400, B230400},
#endif
#ifdef B460800
      {460800, B460800},
#endif
#ifdef B500000
      {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
      {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
#ifdef B2500000
      {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
  };
  for (const Rate& rate : kRates) {
    if (rate.baud == baudrate) return rate.constant;
  }
  return std::nullopt;
}

void apply_serial_settings(termios& tio, const SerialSettings& settings) {
  const std::string port = " for port " + settings.device;
  const auto speed = baud_constant(settings.baudrate);
  if (!speed) {
    throw SerialSettingError("unsupported baud rate " + std::to_string(settings.baudrate) + port);
  }
  tcflag_t size = CS8;
  switch (settings.bytesize) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      throw SerialSettingError("invalid byte size " + std::to_string(settings.bytesize) + port +
                               ": expected 5, 6, 7 or 8");
  }

  termios t = tio;
  ::cfmakeraw(&t);
  // Everything that could alter, drop or add a byte on the way in.
  t.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY);
#ifdef IUCLC
  t.c_iflag &= ~IUCLC;
#endif
  // ... and on the way out.
  t.c_oflag &= ~(OPOST | ONLCR | OCRNL | ONOCR | ONLRET);
#ifdef OLCUC
  t.c_oflag &= ~OLCUC;
#endif
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
#ifdef ECHOCTL
  t.c_lflag &= ~(ECHOCTL | ECHOKE);
#endif
#ifdef XCASE
  t.c_lflag &= ~XCASE;
#endif

  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
  t.c_cflag &= ~CMSPAR;
#endif
  t.c_cflag |= CLOCAL | CREAD | size;
  switch (settings.parity) {
    case Parity::none:
      break;
    case Parity::even:
      t.c_cflag |= PARENB;
      break;
    case Parity::odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::mark:
    case Parity::space:
#ifdef CMSPAR
      // With CMSPAR the parity bit is constant: PARODD makes it 1 (mark).
      t.c_cflag |= PARENB | CMSPAR;
      if (settings.parity == Parity::mark) t.c_cflag |= PARODD;
      break;
#else
      throw SerialSettingError(std::string("parity ") + std::string(to_string(settings.parity)) +
                               " is not supported by this system" + port);
#endif
  }
  if (settings.stopbits != StopBits::one) t.c_cflag |= CSTOPB;

#ifdef CRTSCTS
  t.c_cflag &= ~CRTSCTS;
  if (settings.rtscts) t.c_cflag |= CRTSCTS;
#else
  if (settings.rtscts) {
    throw SerialSettingError("RTS/CTS flow control is not supported by this system" + port);
  }
#endif
  if (settings.xonxoff) {
    t.c_iflag |= IXON | IXOFF;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
  }
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) {
    throw SerialSettingError("unsupported baud rate " + std::to_string(settings.baudrate) + port);
  }
  tio = t;
}

std::unique_ptr<SerialPort> open_serial_port(const SerialSettings& settings) {
  if (settings.device.empty()) throw SerialSettingError("no serial port given");
  if (settings.write_timeout < milliseconds::zero()) {
    throw SerialSettingError("negative write time-out for port " + settings.device);
  }
  // Settings errors come before the device is touched.
  termios probe{};
  apply_serial_settings(probe, settings);

  FileDescriptor fd(::open(settings.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (is_permission_errno(err)) {
      throw SerialError(no_permission_message("serial device " + settings.device), err);
    }
    throw SerialError("could not open port " + settings.device + ": " + error_text(err), err);
  }
  auto port =
      std::make_unique<PosixSerialPort>(settings.device, std::move(fd), settings.write_timeout);
  port->configure(settings);
  return port;
}

bool is_serial_device_name(std::string_view device) { return device.starts_with("/dev/tty"); }

SerialPorts& system_serial_ports() {
  static PosixSerialPorts ports;
  return ports;
}

}  // namespace tillport::platform
