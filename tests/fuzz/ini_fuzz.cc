// Feeds arbitrary text to the INI reader, then reads every key of every
// section in every type: any outcome but a ConfigError, a crash or a hang is
// a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"

namespace {

template <typename F>
void attempt(F f) {
  try {
    f();
  } catch (const tillport::ConfigError&) {
  }
}

void read_section(const tillport::Config& config, const std::string& section) {
  for (const std::string& key : config.keys(section)) {
    if (!config.has_option(section, key)) __builtin_trap();  // keys() lists only readable keys
    attempt([&] { config.get_raw(section, key); });
    attempt([&] { config.get(section, key); });
    attempt([&] { config.get_int(section, key); });
    attempt([&] { config.get_number(section, key, 0.0); });
    attempt([&] { config.get_bool(section, key); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tillport::Config config;
  try {
    config = tillport::Config::parse(text);
  } catch (const tillport::ConfigError&) {
    return 0;
  }
  for (const std::string& section : config.sections()) {
    if (!config.has_section(section)) __builtin_trap();
    read_section(config, section);
  }
  read_section(config, "DEFAULT");
  return 0;
}
