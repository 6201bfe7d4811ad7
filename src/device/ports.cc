#include "device/ports.h"

#include <filesystem>
#include <system_error>

namespace tillport::device {

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + texts[i] + "'";
  }
  return out + "]";
}

std::string describe_ports(const std::vector<platform::PortInfo>& ports) {
  std::string out = "Serial ports found: [";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += "('" + ports[i].device + "', '" + ports[i].description + "')";
  }
  return out + "]";
}

std::vector<platform::PortInfo> list_ports(platform::SerialPorts& ports, Log& log) {
  std::vector<platform::PortInfo> listed = ports.list();
  if (log.enabled_for(Log::Level::debug)) log.debug(describe_ports(listed));
  return listed;
}

std::string find_auto_device(const std::vector<platform::PortInfo>& ports,
                             std::span<const std::string_view> marks) {
  for (const auto& port : ports) {
    for (std::string_view mark : marks) {
      if (port.description.find(mark) != std::string::npos) return port.device;
    }
  }
  return {};
}

bool same_device(const std::string& configured, const std::string& listed) {
  if (configured == listed) return true;
  if (configured.empty() || listed.empty()) return false;
  // std::filesystem::equivalent is no help: it refuses to compare two
  // device files.
  std::error_code error;
  const auto resolved = std::filesystem::canonical(configured, error);
  if (error) return false;
  const auto listed_resolved = std::filesystem::canonical(listed, error);
  return !error && resolved == listed_resolved;
}

DriverStatus port_list_status(const std::vector<platform::PortInfo>& ports,
                              const std::string& device) {
  for (const auto& port : ports) {
    if (same_device(device, port.device)) return DriverStatus{"connected", {}};
  }
  DriverStatus status{"disconnected", {"Available device:"}};
  for (const auto& port : ports) status.messages.push_back(port.description);
  return status;
}

}  // namespace tillport::device
