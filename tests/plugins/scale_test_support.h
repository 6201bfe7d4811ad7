// Helpers of the scale tests: waiting for a condition, and counting log
// records.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "support/wait.h"

namespace tillport::plugins::scale_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::wait_until;

inline constexpr std::string_view kScaleLogger = "tillport.plugins.scale_driver";

// The messages of `logger` that start with `prefix`.
inline std::vector<std::string> messages(const logging::Capture& capture, std::string_view logger,
                                         std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.name == logger &&
        std::string_view(record.message).substr(0, prefix.size()) == prefix) {
      out.push_back(record.message);
    }
  }
  return out;
}

inline std::size_t count_scale_log(const logging::Capture& capture, std::string_view prefix) {
  return messages(capture, kScaleLogger, prefix).size();
}

// Seconds between consecutive time points.
template <typename TimePoint>
std::vector<double> gaps(const std::vector<TimePoint>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) {
    out.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  }
  return out;
}

}  // namespace tillport::plugins::scale_test
