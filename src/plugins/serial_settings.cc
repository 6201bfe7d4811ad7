#include "plugins/serial_settings.h"

#include <string>

namespace tillport::plugins {

namespace {

int read_int(const Config& config, std::string_view section, std::string_view key, long long low,
             long long high) {
  return static_cast<int>(config.get_int(section, key, low, high));
}

// The serial layer's refusal of a code, as a configuration error that names
// where the code was written.
template <typename Parse>
auto read_code(const Config& config, std::string_view section, std::string_view key, Parse parse) {
  const std::string value = config.get(section, key);
  try {
    return parse(value);
  } catch (const platform::SerialSettingError& e) {
    throw ConfigError("[" + std::string(section) + "] key '" + std::string(key) + "': " + e.what());
  }
}

}  // namespace

SerialConfig read_serial_settings(const Config& config, std::string_view section,
                                  const SerialKeys& keys, platform::SerialSettings defaults) {
  SerialConfig out{std::move(defaults), std::nullopt};
  platform::SerialSettings& s = out.settings;
  if (!keys.device.empty()) s.device = config.get(section, keys.device);
  if (!keys.baudrate.empty()) {
    s.baudrate = read_int(config, section, keys.baudrate, kMinBaudrate, kMaxBaudrate);
  }
  if (!keys.bytesize.empty()) s.bytesize = read_int(config, section, keys.bytesize, 5, 8);
  if (!keys.parity.empty()) {
    s.parity = read_code(config, section, keys.parity,
                         [](const std::string& v) { return platform::parse_parity(v); });
  }
  if (!keys.stopbits.empty()) {
    s.stopbits = read_code(config, section, keys.stopbits,
                           [](const std::string& v) { return platform::parse_stop_bits(v); });
  }
  if (!keys.rtscts.empty()) s.rtscts = config.get_bool(section, keys.rtscts);
  if (!keys.xonxoff.empty()) s.xonxoff = config.get_bool(section, keys.xonxoff);
  if (!keys.timeout.empty()) {
    out.timeout =
        std::chrono::seconds(read_int(config, section, keys.timeout, 0, kMaxTimeoutSeconds));
  }
  return out;
}

}  // namespace tillport::plugins
