#include "customer_display/model.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/log_text.h"
#include "base/text.h"

namespace tillport::customer_display {

namespace {

// The longest read time-out taken: more would be a configuration mistake,
// and the conversion to milliseconds must stay in range.
constexpr double kMaxTimeoutSeconds = 3600;

int to_rate(std::string_view key, const std::string& value) {
  std::string_view text = text::trim(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int rate = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ConfigValueError(std::string(key) + ": '" + value + "' is not a whole number");
  }
  return rate;
}

double to_timeout(std::string_view key, const std::string& value) {
  std::string_view text = text::trim(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(seconds)) {
    throw ConfigValueError(std::string(key) + ": '" + value + "' is not a number of seconds");
  }
  if (seconds > kMaxTimeoutSeconds) {
    throw ConfigValueError(std::string(key) + ": " + value + " seconds is more than " +
                           std::to_string(static_cast<int>(kMaxTimeoutSeconds)));
  }
  return seconds;
}

}  // namespace

PortConfig read_port_config(const DriverConfig& config) {
  PortConfig out{std::string(kDefaultDeviceName), kDefaultDeviceRate, kDefaultDeviceTimeout};
  if (auto it = config.find(kDeviceNameKey); it != config.end()) out.device_name = it->second;
  if (auto it = config.find(kDeviceRateKey); it != config.end()) {
    out.device_rate = to_rate(kDeviceRateKey, it->second);
  }
  if (auto it = config.find(kDeviceTimeoutKey); it != config.end()) {
    out.device_timeout = to_timeout(kDeviceTimeoutKey, it->second);
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + text::loggable(texts[i]) + "'";
  }
  return out + "]";
}

std::string describe_ports(const std::vector<platform::PortInfo>& ports) {
  std::string out = "Serial ports found: [";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += "('" + text::loggable(ports[i].device) + "', '" + text::loggable(ports[i].description) +
           "')";
  }
  return out + "]";
}

AbstractDriver::AbstractDriver(const DriverConfig& config, ModelEnvironment environment)
    : environment_(std::move(environment)) {
  if (environment_.serial_ports == nullptr) {
    throw Error("A customer display model needs the serial ports");
  }
  PortConfig port = read_port_config(config);
  device_name_ = std::move(port.device_name);
  device_rate_ = port.device_rate;
  device_timeout_ = port.device_timeout;
}

AbstractDriver::~AbstractDriver() { close_port(); }

std::chrono::milliseconds AbstractDriver::read_timeout() const {
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(device_timeout_ > 0 ? device_timeout_ : 0.0));
}

void AbstractDriver::debug(std::string_view message) const {
  if (environment_.log) environment_.log(LogLevel::debug, message);
}

void AbstractDriver::error(std::string_view message) const {
  if (environment_.log) environment_.log(LogLevel::error, message);
}

void AbstractDriver::resolve_port() {
  if (device_name_ == kAutoDeviceName) device_name_ = find_auto_device_name();
}

std::string AbstractDriver::find_auto_device_name() {
  const std::vector<platform::PortInfo> ports = serial_ports().list();
  debug(describe_ports(ports));
  for (const auto& port : ports) {
    for (std::string_view mark : kAutoPortMarks) {
      if (port.description.find(mark) != std::string::npos) return port.device;
    }
  }
  return {};
}

platform::SerialPort& AbstractDriver::port() {
  if (!serial_) throw Error("The customer display's serial port is not open");
  return *serial_;
}

void AbstractDriver::close_port() noexcept {
  if (!serial_) return;
  try {
    debug("Closing serial port for customer display");
  } catch (...) {
    // A failing log line must not keep the port open.
  }
  serial_->close();
  serial_.reset();
}

void AbstractDriver::send_text(const std::vector<std::string>& lines) {
  // Closes the port when the message ends, however it ends, after the
  // failure (if any) has been logged.
  struct ClosePort {
    AbstractDriver& model;
    ~ClosePort() { model.close_port(); }
  } close_port_at_end{*this};
  try {
    debug("Opening serial port " + device_name_ + " for customer display with baudrate " +
          std::to_string(device_rate_));
    platform::SerialSettings settings;
    settings.device = device_name_;
    settings.baudrate = device_rate_;
    settings.bytesize = 8;
    settings.parity = platform::Parity::none;
    settings.stopbits = platform::StopBits::one;
    settings.rtscts = false;
    settings.xonxoff = false;
    serial_ = serial_ports().open(settings);
    debug(std::string("Serial port ") + device_name_ +
          (serial_ && serial_->is_open() ? " is open" : " is not open"));
    setup_customer_display();
    display_text(lines);
  } catch (const std::exception& e) {
    error(std::string("Exception in serial connection: ") + e.what());
    throw;
  }
}

void AbstractDriver::clear_customer_display() {
  cmd_serial_write("\x0c");
  debug("Customer display cleared");
}

void AbstractDriver::display_text(const std::vector<std::string>& lines) {
  debug("Preparing to send the following lines to LCD: " + quoted_list(lines));
  // Every line is converted before anything is written, so a line that
  // cannot be shown leaves the screen as it was.
  std::vector<std::string> ascii_lines;
  ascii_lines.reserve(lines.size());
  for (const auto& line : lines) ascii_lines.push_back(ascii_(line));
  clear_customer_display();
  for (std::size_t i = 0; i < ascii_lines.size(); ++i) {
    serial_write(ascii_lines[i]);
    if (i + 1 < ascii_lines.size()) move_down(static_cast<int>(i + 1));
  }
}

void AbstractDriver::move_down(int row) { move_cursor(1, row + 1); }

void AbstractDriver::move_cursor(int column, int row) {
  debug("Move cursor to column " + std::to_string(column) + " and line " + std::to_string(row));
  if (column < 1 || column > 255 || row < 1 || row > 255) {
    throw Error("The cursor cannot move to column " + std::to_string(column) + " and line " +
                std::to_string(row) + ": each must be 1 to 255");
  }
  const char command[] = {'\x1f', '\x24', static_cast<char>(column), static_cast<char>(row)};
  cmd_serial_write(std::string_view(command, sizeof command));
}

void AbstractDriver::cmd_serial_write(std::string_view bytes) { serial_write(bytes); }

void AbstractDriver::serial_write(std::string_view bytes) { port().write(bytes); }

}  // namespace tillport::customer_display
