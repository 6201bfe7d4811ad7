// Helpers of the display library's tests: a log that keeps its lines, and
// the commands of the models as bytes, to write expected streams.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "customer_display/model.h"

namespace tillport::customer_display::test_support {

// A log that keeps every line; safe from any thread.
class LogRecorder final : public Log {
 public:
  bool enabled_for(Level) const override { return true; }
  void write(Level level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    const bool debug = level == Level::debug;
    (debug ? debug_ : errors_).emplace_back(message);
    all_.push_back((debug ? "DEBUG:" : "ERROR:") + std::string(message));
  }
  // Every line in order, as "DEBUG:..." or "ERROR:...".
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  std::vector<std::string> debug() const {
    std::lock_guard lock(mutex_);
    return debug_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool has_debug(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : debug_) {
      if (d == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;  // guards debug_, errors_ and all_
  std::vector<std::string> debug_;
  std::vector<std::string> errors_;
  std::vector<std::string> all_;
};

inline const std::string kCursorOff("\x1f\x43\x00", 3);
inline const std::string kOverwrite("\x1f\x01", 2);
inline const std::string kClear("\x0c");
inline const std::string kLineFeed("\x0a");
inline const std::string kReturn("\x0d");
inline std::string move_to(int column, int row) {
  return std::string("\x1f\x24") + static_cast<char>(column) + static_cast<char>(row);
}

}  // namespace tillport::customer_display::test_support
