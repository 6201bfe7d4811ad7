#include "plugins/serial_plugin.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/log_text.h"
#include "base/text.h"
#include "core/logging.h"
#include "platform/serial.h"
#include "plugins/serial_settings.h"

namespace tillport::plugins {

namespace {

using http::Json;
using platform::SerialSettingError;

constexpr const char* kSection = "serial_driver";
constexpr const char* kDefaultPort = "/dev/ttyS0";

logging::Logger& app_logger() { return logging::get_logger("tillport"); }

// A value as messages quote it; never throws, whatever bytes a text holds.
std::string quoted(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

[[noreturn]] void refuse(std::string_view name, const Json& value, std::string_view expected) {
  throw SerialSettingError("invalid " + std::string(name) + " " + quoted(value) + ": expected " +
                           std::string(expected));
}

// The configured settings, read afresh for this request. Throws
// ConfigError for a key that is missing or does not parse as its type.
Json configured_options(const Config& config) {
  Json options = Json::object();
  std::string port = config.get(kSection, "port");
  options["port"] = port.empty() ? std::string(kDefaultPort) : std::move(port);
  options["baudrate"] = config.get_int(kSection, "baudrate");
  options["bytesize"] = config.get_int(kSection, "bytesize");
  options["parity"] = config.get(kSection, "parity");
  // A number, so that the 1.5 stop bits the serial layer offers can be
  // configured too.
  const double stopbits = config.get_number(kSection, "stopbits");
  if (stopbits == std::trunc(stopbits) && std::abs(stopbits) < 1e9) {
    options["stopbits"] = static_cast<long long>(stopbits);
  } else {
    options["stopbits"] = stopbits;
  }
  options["rtscts"] = config.get_bool(kSection, "rtscts");
  options["xonxoff"] = config.get_bool(kSection, "xonxoff");
  options["timeout"] = config.get_int(kSection, "timeout");
  options["eol_cr"] = config.get_bool(kSection, "eol_cr");
  options["eol_lf"] = config.get_bool(kSection, "eol_lf");
  return options;
}

// The configured settings with the request's members in their place.
Json resolve_options(const Config& config, const Json& body) {
  Json options = configured_options(config);
  for (auto& [key, value] : options.items()) {
    const auto member = body.find(key);
    if (member != body.end() && !member->is_null()) value = *member;
  }
  return options;
}

std::string text_setting(const Json& value, std::string_view name) {
  if (!value.is_string()) refuse(name, value, "a text");
  return value.get<std::string>();
}

// A whole number from a JSON number or a text holding one.
long long whole_number(const Json& value, std::string_view name) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return static_cast<long long>(n);
    }
  } else if (value.is_number_float()) {
    const double n = value.get<double>();
    if (std::isfinite(n) && n == std::trunc(n) && std::abs(n) < 9e18) {
      return static_cast<long long>(n);
    }
  } else if (value.is_string()) {
    const std::string_view digits = text::trim(value.get_ref<const std::string&>());
    long long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  refuse(name, value, "a whole number");
}

int int_setting(const Json& value, std::string_view name) {
  const long long n = whole_number(value, name);
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    refuse(name, value, "a smaller number");
  }
  return static_cast<int>(n);
}

// true or false; also 1 and 0, and the configuration's words (yes, on...)
// as texts.
bool flag_setting(const Json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() && (value == 0 || value == 1)) return value == 1;
  if (value.is_string()) {
    const std::string word = text::lower_ascii(text::trim(value.get_ref<const std::string&>()));
    if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
    if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  }
  refuse(name, value, "true or false");
}

platform::Parity parity_setting(const Json& value) {
  if (!value.is_string()) refuse("parity", value, "N, E, O, M or S");
  return platform::parse_parity(value.get_ref<const std::string&>());
}

platform::StopBits stop_bits_setting(const Json& value) {
  if (value.is_number()) return platform::stop_bits_from_number(value.get<double>());
  if (value.is_string()) return platform::parse_stop_bits(value.get_ref<const std::string&>());
  refuse("stopbits", value, "1, 1.5 or 2");
}

// Seconds, a fraction allowed, from 0 to a day.
std::chrono::milliseconds timeout_setting(const Json& value) {
  double seconds = std::numeric_limits<double>::quiet_NaN();
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string_view digits = text::trim(value.get_ref<const std::string&>());
    double n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) seconds = n;
  }
  if (!(seconds >= 0 && seconds <= static_cast<double>(kMaxTimeoutSeconds))) {
    refuse("timeout", value, "0 to " + std::to_string(kMaxTimeoutSeconds) + " seconds");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The bytes a write sends: the data, then the line ends asked for.
std::string bytes_to_write(const Json& body, const Json& options) {
  std::string bytes;
  const auto data = body.find("data");
  if (data != body.end() && !data->is_null()) bytes = text_setting(*data, "data");
  if (flag_setting(options["eol_cr"], "eol_cr")) bytes += '\r';
  if (flag_setting(options["eol_lf"], "eol_lf")) bytes += '\n';
  return bytes;
}

platform::SerialSettings line_settings(const Json& options, std::string port) {
  platform::SerialSettings settings;
  settings.device = std::move(port);
  settings.baudrate = int_setting(options["baudrate"], "baudrate");
  settings.bytesize = int_setting(options["bytesize"], "bytesize");
  settings.parity = parity_setting(options["parity"]);
  settings.stopbits = stop_bits_setting(options["stopbits"]);
  settings.rtscts = flag_setting(options["rtscts"], "rtscts");
  settings.xonxoff = flag_setting(options["xonxoff"], "xonxoff");
  return settings;
}

// Data as the log quotes it: trimmed, escaped and cut.
std::string strip(std::string_view bytes) { return text::loggable(text::trim(bytes)); }

}  // namespace

Json run_serial_operation(SerialOperation operation, const Config& config,
                          platform::SerialPorts& ports, const Json& body,
                          std::chrono::milliseconds max_read_wait) {
  if (!body.is_object()) throw Error("The request body is not a JSON object");
  const Json options = resolve_options(config, body);
  try {
    const std::string bytes = bytes_to_write(body, options);
    std::string port = text_setting(options["port"], "port");
    if (!platform::is_serial_device_name(port)) {
      throw platform::SerialError(port + ": invalid serial port");
    }
    app_logger().debug("serial: open " + text::loggable(quoted(options)));
    const platform::SerialSettings settings = line_settings(options, std::move(port));
    const std::chrono::milliseconds timeout =
        std::min(timeout_setting(options["timeout"]), max_read_wait);

    // Closed on leaving this block, by any way, before the reply is made.
    const std::unique_ptr<platform::SerialPort> serial = ports.open(settings);
    Json result = Json::object();
    if (operation == SerialOperation::read) {
      std::string line = serial->read_line(timeout, '\n', platform::SerialPort::kMaxLineLength);
      serial->close();
      app_logger().debug("serial: read done (data: \"" + strip(line) + "\")");
      result["status"] = "ok";
      result["data"] = std::move(line);
    } else {
      serial->write(bytes);
      serial->close();
      app_logger().debug("serial: write done (data: \"" + strip(bytes) + "\")");
      result["status"] = "ok";
    }
    return result;
  } catch (const platform::SerialError& e) {
    return Json{{"status", "error"}, {"message", e.what()}};
  }
}

void register_serial_driver(PluginContext& context) {
  const Config& config = context.config;
  platform::SerialPorts& ports = *context.facilities.serial;
  const auto route = [&](std::string path, SerialOperation operation) {
    context.app.route(std::move(path), {"POST"},
                      [&config, &ports, operation](const http::Request& request) {
                        return http::jsonrpc_reply(
                            run_serial_operation(operation, config, ports, request.json()));
                      });
  };
  route("/hw_proxy/serial_read", SerialOperation::read);
  route("/hw_proxy/serial_write", SerialOperation::write);
}

}  // namespace tillport::plugins
