// The status record every driver reports: the one record of the device
// libraries and of the service's drivers alike.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tillport::device {

// A status word ("connected", "connecting", "disconnected", "error") and
// the lines for people that go with it, oldest first.
struct DriverStatus {
  std::string status;
  std::vector<std::string> messages;

  // {"status": ..., "messages": [...]}, in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const DriverStatus&) const = default;
};

}  // namespace tillport::device
