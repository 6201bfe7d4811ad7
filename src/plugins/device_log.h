// The device libraries' log lines in one of the service's loggers.
#pragma once

#include <string>
#include <string_view>

#include "device/log.h"

namespace tillport::plugins {

// Writes each line to the logger named `logger_name` (such as
// "tillport.plugins.telium_driver") at the same level. Any thread.
class DeviceLog final : public device::Log {
 public:
  explicit DeviceLog(std::string logger_name) : logger_name_(std::move(logger_name)) {}

  bool enabled_for(Level level) const override;
  void write(Level level, std::string_view line) override;

 private:
  const std::string logger_name_;
};

}  // namespace tillport::plugins
