// A serial line read from a plugin's configuration section, for the plugins
// whose device sits on a serial port.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "platform/serial.h"

namespace tillport::plugins {

// The key names under which one plugin's section holds its line settings.
// An empty name: the plugin has no such key and the default stays. A named
// key is required; a missing one stops start-up naming it.
struct SerialKeys {
  std::string_view device;
  std::string_view baudrate;
  std::string_view bytesize;
  std::string_view parity;    // N, E, O, M, S or none, even, odd, mark, space
  std::string_view stopbits;  // 1, 1.5 or 2
  std::string_view timeout;   // whole seconds
  std::string_view rtscts;    // boolean
  std::string_view xonxoff;   // boolean
};

struct SerialConfig {
  platform::SerialSettings settings;
  // The configured time-out; what it bounds (a write the device stops
  // taking, a read) is the plugin's to say. Empty when the plugin has no
  // time-out key.
  std::optional<std::chrono::seconds> timeout;
};

// The ranges a configured line must keep.
inline constexpr long long kMinBaudrate = 1;
inline constexpr long long kMaxBaudrate = 4'000'000;
inline constexpr long long kMaxTimeoutSeconds = 24 * 3600;

// Reads the keys named in `keys` from `section` over `defaults`: speed
// 1..4000000, byte size 5..8, the parity and stop-bit codes, time-out
// 0..86400 seconds. Throws ConfigError naming the section, the key and what
// it must be. Nothing is opened: whether the system offers the speed is
// found when the port opens.
SerialConfig read_serial_settings(const Config& config, std::string_view section,
                                  const SerialKeys& keys, platform::SerialSettings defaults = {});

}  // namespace tillport::plugins
