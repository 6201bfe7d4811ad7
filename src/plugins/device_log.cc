/*
 * Passes the device libraries' log lines to a service logger, looked up by name at each call,
 * after translating the level.
 */
#include "plugins/device_log.h"

#include "core/logging.h"

namespace tillport::plugins {

namespace {

logging::Level to_level(device::Log::Level level) {
  switch (level) {
    case device::Log::Level::debug:
      return logging::Level::debug;
    case device::Log::Level::info:
      return logging::Level::info;
    case device::Log::Level::warning:
      return logging::Level::warning;
    case device::Log::Level::error:
      return logging::Level::error;
  }
  // Reached only by a value outside the four enumerators, which then counts as the most severe
  // level.
  return logging::Level::error;
}

}  // namespace

bool DeviceLog::enabled_for(Level level) const {
  return logging::get_logger(logger_name_).enabled_for(to_level(level));
}

void DeviceLog::write(Level level, std::string_view line) {
  logging::get_logger(logger_name_).log(to_level(level), line);
}

}  // namespace tillport::plugins
