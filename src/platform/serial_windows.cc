// Serial ports on Windows: CreateFile on the port's name ("COM3", or
// "\\.\COM10": names past COM9 exist only in the device namespace, so a bare
// name gets the prefix), line settings through SetCommState, time-outs
// through SetCommTimeouts. Windows opens a port for one handle at a time,
// which gives the exclusive use the POSIX port takes with TIOCEXCL.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/serial.h"
#include "platform/serial_win32.h"
#include "platform/win32_text.h"

namespace tillport::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The name CreateFile takes for a port: bare COM names are looked up in
// the device namespace, where every number works.
std::wstring device_path(const std::string& device) {
  if (device.starts_with("\\\\.\\")) return win32::widen(device);
  return L"\\\\.\\" + win32::widen(device);
}

DWORD clamp_ms(milliseconds ms) {
  return static_cast<DWORD>(std::clamp<long long>(ms.count(), 0, MAXDWORD - 1));
}

class WindowsSerialPort final : public SerialPort {
 public:
  WindowsSerialPort(std::string device, win32::Handle handle, milliseconds write_timeout)
      : device_(std::move(device)), handle_(std::move(handle)), write_timeout_(write_timeout) {}
  ~WindowsSerialPort() override { close(); }

  void configure(const SerialSettings& settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!::GetCommState(open_handle(), &dcb)) fail("could not configure port ");
    apply_serial_settings(dcb, settings);
    if (!::SetCommState(open_handle(), &dcb)) fail("could not configure port ");
    // Whatever the device sent before this open belongs to nobody.
    if (!::PurgeComm(open_handle(), PURGE_RXCLEAR | PURGE_RXABORT))
      fail("could not configure port ");
  }

  std::string read(std::size_t n, milliseconds timeout) override {
    HANDLE h = open_handle();
    std::string out(n, '\0');
    std::size_t got = 0;
    const auto deadline = Clock::now() + std::max(timeout, milliseconds::zero());
    while (got < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      // MAXDWORD interval and multiplier with a constant: ReadFile returns
      // as soon as any byte is there, or after the constant with none.
      COMMTIMEOUTS timeouts{};
      timeouts.ReadIntervalTimeout = MAXDWORD;
      timeouts.ReadTotalTimeoutMultiplier = left.count() > 0 ? MAXDWORD : 0;
      timeouts.ReadTotalTimeoutConstant = left.count() > 0 ? clamp_ms(left) : 0;
      timeouts.WriteTotalTimeoutConstant = clamp_ms(write_timeout_);
      if (!::SetCommTimeouts(h, &timeouts)) fail("read failed on port ");
      DWORD count = 0;
      if (!::ReadFile(h, out.data() + got, static_cast<DWORD>(n - got), &count, nullptr)) {
        fail("read failed on port ");
      }
      got += count;
      if (Clock::now() >= deadline) break;
    }
    out.resize(got);
    return out;
  }

  void write(std::string_view bytes) override {
    HANDLE h = open_handle();
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    // 0 would mean "no time-out": the shortest real one stands for "never wait".
    timeouts.WriteTotalTimeoutConstant = std::max<DWORD>(clamp_ms(write_timeout_), 1);
    if (!::SetCommTimeouts(h, &timeouts)) fail("write failed on port ");
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD count = 0;
      if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &count,
                       nullptr)) {
        fail("write failed on port ");
      }
      if (count == 0) {
        throw SerialError("write timed out on port " + device_ + ": " + std::to_string(done) +
                          " of " + std::to_string(bytes.size()) +
                          " bytes written, then the line took nothing for " +
                          std::to_string(write_timeout_.count()) + " ms");
      }
      done += count;
    }
  }

  void flush_input() override {
    if (!::PurgeComm(open_handle(), PURGE_RXCLEAR)) fail("could not flush input of port ");
  }

  bool is_open() const override { return static_cast<bool>(handle_); }

  void close() noexcept override { handle_.reset(); }

 private:
  HANDLE open_handle() const {
    if (!handle_) throw SerialError("port " + device_ + " is not open", ERROR_INVALID_HANDLE);
    return handle_.get();
  }

  [[noreturn]] void fail(const char* what) const {
    const DWORD err = ::GetLastError();
    throw SerialError(what + device_ + ": " + win32::error_text(err), static_cast<int>(err));
  }

  const std::string device_;
  win32::Handle handle_;
  const milliseconds write_timeout_;
};

class WindowsSerialPorts final : public SerialPorts {
 public:
  std::unique_ptr<SerialPort> open(const SerialSettings& settings) override {
    return open_serial_port(settings);
  }
  std::vector<PortInfo> list() override { return list_registry_serial_ports(); }
};

}  // namespace

void apply_serial_settings(DCB& dcb, const SerialSettings& settings) {
  const std::string port = " for port " + settings.device;
  if (settings.baudrate < 50 || settings.baudrate > 4'000'000) {
    throw SerialSettingError("unsupported baud rate " + std::to_string(settings.baudrate) + port);
  }
  if (settings.bytesize < 5 || settings.bytesize > 8) {
    throw SerialSettingError("invalid byte size " + std::to_string(settings.bytesize) + port +
                             ": expected 5, 6, 7 or 8");
  }
  dcb.BaudRate = static_cast<DWORD>(settings.baudrate);
  dcb.ByteSize = static_cast<BYTE>(settings.bytesize);
  dcb.fBinary = TRUE;
  switch (settings.parity) {
    case Parity::none:
      dcb.Parity = NOPARITY;
      break;
    case Parity::even:
      dcb.Parity = EVENPARITY;
      break;
    case Parity::odd:
      dcb.Parity = ODDPARITY;
      break;
    case Parity::mark:
      dcb.Parity = MARKPARITY;
      break;
    case Parity::space:
      dcb.Parity = SPACEPARITY;
      break;
  }
  dcb.fParity = settings.parity != Parity::none;
  switch (settings.stopbits) {
    case StopBits::one:
      dcb.StopBits = ONESTOPBIT;
      break;
    case StopBits::one_point_five:
      dcb.StopBits = ONE5STOPBITS;
      break;
    case StopBits::two:
      dcb.StopBits = TWOSTOPBITS;
      break;
  }
  // Nothing that could alter, drop or add a byte on the way.
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutxCtsFlow = settings.rtscts;
  dcb.fRtsControl = settings.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fOutX = settings.xonxoff;
  dcb.fInX = settings.xonxoff;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
}

std::unique_ptr<SerialPort> open_serial_port(const SerialSettings& settings) {
  if (settings.device.empty()) throw SerialSettingError("no serial port given");
  if (settings.write_timeout < milliseconds::zero()) {
    throw SerialSettingError("negative write time-out for port " + settings.device);
  }
  // Settings errors come before the device is touched.
  DCB probe{};
  apply_serial_settings(probe, settings);

  win32::Handle handle(::CreateFileW(device_path(settings.device).c_str(),
                                     GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
  if (!handle) {
    const DWORD err = ::GetLastError();
    // A port is opened by one handle at a time: "access denied" is a port in use.
    const std::string why =
        err == ERROR_ACCESS_DENIED ? "the port is in use" : win32::error_text(err);
    throw SerialError("could not open port " + settings.device + ": " + why, static_cast<int>(err));
  }
  auto port = std::make_unique<WindowsSerialPort>(settings.device, std::move(handle),
                                                  settings.write_timeout);
  port->configure(settings);
  return port;
}

bool is_serial_device_name(std::string_view device) {
  if (device.starts_with("\\\\.\\")) device.remove_prefix(4);
  if (device.size() < 4) return false;
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  if (upper(device[0]) != 'C' || upper(device[1]) != 'O' || upper(device[2]) != 'M') return false;
  return std::all_of(device.begin() + 3, device.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SerialPorts& system_serial_ports() {
  static WindowsSerialPorts ports;
  return ports;
}

}  // namespace tillport::platform
