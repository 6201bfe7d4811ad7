// What a scale protocol returns for one poll. Kept apart from the driver so
// that a protocol's parsing stands on its own (its tests, its fuzz target).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tillport::plugins {

// The status word of a reading that holds a usable weight.
inline constexpr std::string_view VALID_WEIGHT_STATUS = "ok";

// A reading's status: the one word "ok" (sent to the client as a text) or
// the protocol's list of status words.
using ScaleStatus = std::variant<std::string, std::vector<std::string>>;

// Either member may be absent; the empty reading stands for "no reading
// yet".
struct ScaleReading {
  // The weight in the configured unit; absent when the scale gave no
  // usable weight.
  std::optional<double> value;
  std::optional<ScaleStatus> status;

  bool operator==(const ScaleReading&) const = default;
};

}  // namespace tillport::plugins
