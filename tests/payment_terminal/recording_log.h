// A payment terminal log that keeps every line, for tests to read back.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "payment_terminal/driver.h"

namespace tillport::payment_terminal {

class RecordingLog final : public Log {
 public:
  bool enabled_for(Level) const override { return true; }
  void write(Level level, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(line));
  }

  // Every line, oldest first, joined by line feeds.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [level, line] : lines_) out += (out.empty() ? "" : "\n") + line;
    return out;
  }
  // The lines of one level, oldest first.
  std::vector<std::string> at(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, line] : lines_) {
      if (l == level) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : lines_) out.push_back(entry.second);
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::pair<Level, std::string>> lines_;
};

}  // namespace tillport::payment_terminal
