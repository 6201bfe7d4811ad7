#include "device/driver_status.h"

namespace tillport::device {

nlohmann::ordered_json DriverStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status;
  out["messages"] = messages;
  return out;
}

}  // namespace tillport::device
