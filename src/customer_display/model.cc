#include "customer_display/model.h"

#include <limits>
#include <optional>
#include <string>

#include "device/numbers.h"
#include "device/operation_port.h"
#include "device/ports.h"

namespace tillport::customer_display {

namespace {

// The longest read time-out taken: more would be a configuration mistake,
// and the conversion to milliseconds must stay in range.
constexpr double kMaxTimeoutSeconds = 3600;

int to_rate(std::string_view key, const std::string& value) {
  const std::optional<long long> rate = device::parse_whole_number(value);
  if (!rate || *rate < std::numeric_limits<int>::min() || *rate > std::numeric_limits<int>::max()) {
    throw ConfigValueError(std::string(key) + ": '" + value + "' is not a whole number");
  }
  return static_cast<int>(*rate);
}

double to_timeout(std::string_view key, const std::string& value) {
  const std::optional<double> seconds = device::parse_decimal_number(value);
  if (!seconds) {
    throw ConfigValueError(std::string(key) + ": '" + value + "' is not a number of seconds");
  }
  if (*seconds > kMaxTimeoutSeconds) {
    throw ConfigValueError(std::string(key) + ": " + value + " seconds is more than " +
                           std::to_string(static_cast<int>(kMaxTimeoutSeconds)));
  }
  return *seconds;
}

// The first `count` characters of UTF-8 text (bytes that are not UTF-8
// count one each).
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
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

AbstractDriver::~AbstractDriver() = default;

std::chrono::milliseconds AbstractDriver::read_timeout() const {
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(device_timeout_ > 0 ? device_timeout_ : 0.0));
}

Log& AbstractDriver::log() const {
  return environment_.log ? *environment_.log : device::discard_log();
}

void AbstractDriver::resolve_port() {
  if (device_name_ == kAutoDeviceName) device_name_ = find_auto_device_name();
}

std::string AbstractDriver::find_auto_device_name() {
  return device::find_auto_device(device::list_ports(serial_ports(), log()), kAutoPortMarks);
}

platform::SerialPort& AbstractDriver::port() {
  if (!serial_) throw Error("The customer display's serial port is not open");
  return *serial_;
}

void AbstractDriver::send_text(const std::vector<std::string>& lines) {
  // Closes the port when the message ends, however it ends, after the
  // failure (if any) has been logged.
  device::OperationPort open_port(serial_, log(), "Closing serial port for customer display");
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
    const platform::SerialPort& port = open_port.open(serial_ports(), settings);
    debug(std::string("Serial port ") + device_name_ +
          (port.is_open() ? " is open" : " is not open"));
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
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (const auto& line : lines) shown.emplace_back(first_characters(line, kMaxLineCharacters));
  debug("Preparing to send the following lines to LCD: " + device::quoted_list(shown));
  // Every line is converted before anything is written, so a line that
  // cannot be shown leaves the screen as it was.
  std::vector<std::string> ascii_lines;
  ascii_lines.reserve(shown.size());
  for (const auto& line : shown) ascii_lines.push_back(ascii_(line));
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
