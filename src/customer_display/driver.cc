/*
 * Picks a display model when constructed, then sends messages and reports port status through
 * whichever model is current. Both calls first pass through look_again(), which may build a
 * replacement and hand it to use(). The model object and its registry entry change together under
 * model_mutex_, held just to swap or copy them, so listing devices and ports never blocks a
 * reader. look_mutex_ is taken before model_mutex_ and covers a whole look, while the hot-plug
 * callback touches nothing but an atomic flag.
 */
#include "customer_display/driver.h"

#include <cstdio>

#include "device/ports.h"

namespace tillport::customer_display {

namespace {

// 0x403: lower-case hexadecimal, no leading zeros.
std::string hex_id(std::uint16_t id) {
  // The longest result, "0xffff", takes 6 characters and the terminator, so 8 bytes hold any
  // 16-bit id.
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(id));
  return text;
}

const ModelRegistry::ModelClass& by_name(const ModelRegistry& models, std::string_view name) {
  const ModelRegistry::ModelClass* model = models.find_by_name(name);
  if (model == nullptr) {
    throw UnknownModelError(
        "The driver " + std::string(name) +
        " do not exist. Available driver : " + device::quoted_list(models.names()));
  }
  // This refers to the registry's own entry, whose address use() keeps in model_, so the registry
  // must outlive the driver.
  return *model;
}

bool asks_for_search(const DriverConfig& config) {
  const auto it = config.find(kDeviceNameKey);
  return it != config.end() && it->second == kAutoDeviceName;
}

}  // namespace

Driver::Driver(const DriverConfig& config, std::string_view use_driver_name,
               platform::SerialPorts& serial_ports, platform::UsbBus& usb, Log* log_to,
               const ModelRegistry& models)
    : serial_ports_(serial_ports),
      usb_(usb),
      models_(models),
      log_(log_to),
      config_(config),
      chosen_by_usb_(use_driver_name.empty()),
      auto_port_(asks_for_search(config)) {
  const ModelRegistry::ModelClass* model = nullptr;
  if (!use_driver_name.empty()) {
    model = &by_name(models, use_driver_name);
  } else {
    const Attached attached = model_of_attached();
    model = attached.model;
    if (model != nullptr) {
      say_found(attached);
    } else if (!attached.failure.empty()) {
      // Not "nothing attached": an attached display of another model would
      // get the wrong commands, and the operator must learn why.
      log().error("The USB devices cannot be read (" + attached.failure +
                  "): use default driver " + std::string(kDefaultDriver));
    } else {
      log().debug("Not Driver found, use default driver " + std::string(kDefaultDriver));
    }
    // Reached both when no device matched and when the bus could not be read; a registry without
    // the default name makes this throw.
    if (model == nullptr) model = &by_name(models, kDefaultDriver);
  }
  use(*model, model->make(config, environment()));
  {
    // Construction counts as a look, so a first message within kLookInterval does not list the
    // devices again unless an event arrives.
    MutexLock look(look_mutex_);
    last_look_ = std::chrono::steady_clock::now();
  }
  if (chosen_by_usb_) {
    watch_ = usb_.watch([this] { bus_changed_ = true; });
  }
}

Driver::~Driver() { watch_.reset(); }

Driver::Attached Driver::model_of_attached() const {
  platform::UsbBus::Listing listing = usb_.list_devices_or_failure();
  Attached attached;
  attached.failure = std::move(listing.failure);
  for (const platform::UsbDeviceId& device : listing.devices) {
    if (const ModelRegistry::ModelClass* model = models_.find_by_usb_id(device)) {
      attached.model = model;
      attached.device = device;
      break;
    }
  }
  return attached;
}

void Driver::say_found(const Attached& attached) const {
  log().debug("Hardware found! Vendor id " + hex_id(attached.device.vendor) + " Product id " +
              hex_id(attached.device.product) + " use driver " + attached.model->name);
}

void Driver::use(const ModelRegistry::ModelClass& model,
                 std::unique_ptr<AbstractDriver> made) const {
  // One lock covers both assignments, so look_again() never compares a new object with an old
  // registry entry.
  MutexLock lock(model_mutex_);
  driver_ = std::move(made);
  model_ = &model;
}

std::shared_ptr<AbstractDriver> Driver::driver() const {
  MutexLock lock(model_mutex_);
  return driver_;
}

void Driver::look_again() const {
  if (!chosen_by_usb_ && !auto_port_) return;
  if (!look_mutex_.try_lock()) return;  // another caller is looking
  MutexLock look(look_mutex_, std::adopt_lock);
  const auto now = std::chrono::steady_clock::now();
  // Cleared before the devices are listed, so an event that arrives during this look sets the flag
  // again and causes another. With a look 0.4 s ago, a call returns below unless the flag was set.
  const bool event = bus_changed_.exchange(false);
  if (!event && last_look_ && now - *last_look_ < kLookInterval) return;
  // Set before the work, so a look that throws also starts a new interval.
  last_look_ = now;

  const ModelRegistry::ModelClass* current = nullptr;
  std::shared_ptr<AbstractDriver> model;
  {
    MutexLock lock(model_mutex_);
    current = model_;
    model = driver_;
  }
  const Attached attached = chosen_by_usb_ ? model_of_attached() : Attached{};
  const bool other_model = attached.model != nullptr && attached.model != current;
  const bool port_gone =
      auto_port_ && (model->device_name().empty() ||
                     device::port_list_status(device::list_ports(serial_ports_, log()),
                                              model->device_name())
                             .status != "connected");
  if (!other_model && !port_gone) return;
  const ModelRegistry::ModelClass& chosen = other_model ? *attached.model : *current;
  std::unique_ptr<AbstractDriver> made = chosen.make(config_, environment());
  // The same model on the same port gains nothing from a swap, so the new object is dropped and
  // the current one stays.
  if (!other_model && made->device_name() == model->device_name()) return;
  if (other_model) say_found(attached);
  if (auto_port_) log().debug("Display port now: " + made->device_name());
  use(chosen, std::move(made));
}

void Driver::send_text(const std::vector<std::string>& lines) {
  try {
    look_again();
  } catch (const std::exception& e) {
    // The message goes to the model in use; the status says what is wrong.
    log().debug(std::string("Could not look for the display again: ") + e.what());
  }
  // The temporary shared_ptr keeps this model alive until send_text() returns, even if a look from
  // get_status() replaces it meanwhile.
  driver()->send_text(lines);
}

device::DriverStatus Driver::get_status() const {
  // Unlike in send_text(), an exception from the look reaches the caller.
  look_again();
  return device::port_list_status(device::list_ports(serial_ports_, log()),
                                  driver()->device_name());
}

}  // namespace tillport::customer_display
