#include "customer_display/driver.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tillport::customer_display {

namespace {

// 0x403: lower-case hexadecimal, no leading zeros.
std::string hex_id(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(id));
  return text;
}

std::unique_ptr<AbstractDriver> by_name(const ModelRegistry& models, std::string_view name,
                                        const DriverConfig& config, ModelEnvironment environment) {
  const ModelRegistry::ModelClass* model = models.find_by_name(name);
  if (model == nullptr) {
    throw UnknownModelError("The driver " + std::string(name) +
                            " do not exist. Available driver : " + quoted_list(models.names()));
  }
  return model->make(config, std::move(environment));
}

// Whether `configured` names the listed device: the same name, or the same
// path once symbolic links are resolved. (std::filesystem::equivalent is no
// help: it refuses to compare two device files.)
bool same_device(const std::string& configured, const std::string& listed) {
  if (configured == listed) return true;
  if (configured.empty() || listed.empty()) return false;
  std::error_code error;
  const auto resolved = std::filesystem::canonical(configured, error);
  if (error) return false;
  const auto listed_resolved = std::filesystem::canonical(listed, error);
  return !error && resolved == listed_resolved;
}

}  // namespace

Driver::Driver(const DriverConfig& config, std::string_view use_driver_name,
               platform::SerialPorts& serial_ports, platform::UsbBus& usb, LogFunction log,
               const ModelRegistry& models)
    : serial_ports_(serial_ports), log_(std::move(log)) {
  const ModelEnvironment environment{&serial_ports, log_};
  if (!use_driver_name.empty()) {
    driver_ = by_name(models, use_driver_name, config, environment);
    return;
  }
  for (const platform::UsbDeviceId& device : usb.list_devices()) {
    const ModelRegistry::ModelClass* model = models.find_by_usb_id(device);
    if (model == nullptr) continue;
    debug("Hardware found! Vendor id " + hex_id(device.vendor) + " Product id " +
          hex_id(device.product) + " use driver " + model->name);
    driver_ = model->make(config, environment);
    return;
  }
  debug("Not Driver found, use default driver " + std::string(kDefaultDriver));
  driver_ = by_name(models, kDefaultDriver, config, environment);
}

Driver::~Driver() = default;

void Driver::debug(std::string_view message) const {
  if (log_) log_(LogLevel::debug, message);
}

void Driver::send_text(const std::vector<std::string>& lines) { driver_->send_text(lines); }

Status Driver::get_status() const {
  const std::vector<platform::PortInfo> ports = serial_ports_.list();
  debug(describe_ports(ports));
  const std::string& device = driver_->device_name();
  for (const auto& port : ports) {
    if (same_device(device, port.device)) return Status{"connected", {}};
  }
  Status status{"disconnected", {"Available device:"}};
  for (const auto& port : ports) status.messages.push_back(port.description);
  return status;
}

}  // namespace tillport::customer_display
