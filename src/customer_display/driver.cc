#include "customer_display/driver.h"

#include <cstdio>

#include "device/ports.h"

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
    throw UnknownModelError(
        "The driver " + std::string(name) +
        " do not exist. Available driver : " + device::quoted_list(models.names()));
  }
  return model->make(config, std::move(environment));
}

}  // namespace

Driver::Driver(const DriverConfig& config, std::string_view use_driver_name,
               platform::SerialPorts& serial_ports, platform::UsbBus& usb, Log* log_to,
               const ModelRegistry& models)
    : serial_ports_(serial_ports), log_(log_to) {
  const ModelEnvironment environment{&serial_ports, log_};
  if (!use_driver_name.empty()) {
    driver_ = by_name(models, use_driver_name, config, environment);
    return;
  }
  const platform::UsbBus::Listing listing = usb.list_devices_or_failure();
  for (const platform::UsbDeviceId& device : listing.devices) {
    const ModelRegistry::ModelClass* model = models.find_by_usb_id(device);
    if (model == nullptr) continue;
    log().debug("Hardware found! Vendor id " + hex_id(device.vendor) + " Product id " +
                hex_id(device.product) + " use driver " + model->name);
    driver_ = model->make(config, environment);
    return;
  }
  if (!listing.failure.empty()) {
    // Not "nothing attached": an attached display of another model would
    // get the wrong commands, and the operator must learn why.
    log().error("The USB devices cannot be read (" + listing.failure + "): use default driver " +
                std::string(kDefaultDriver));
  } else {
    log().debug("Not Driver found, use default driver " + std::string(kDefaultDriver));
  }
  driver_ = by_name(models, kDefaultDriver, config, environment);
}

Driver::~Driver() = default;

void Driver::send_text(const std::vector<std::string>& lines) { driver_->send_text(lines); }

device::DriverStatus Driver::get_status() const {
  return device::port_list_status(device::list_ports(serial_ports_, log()), driver_->device_name());
}

}  // namespace tillport::customer_display
