// The customer-display library: the small character display that faces the
// customer at the till, on a serial line (often a USB-to-serial adapter).
//
// Driver is the entry: given a driver configuration map (customer_display/
// model.h lists its keys and defaults) and optionally a model name, it
// chooses one display model, once, and then shows messages with
// send_text() and reports with get_status() whether its port is present.
// The library knows nothing of HTTP; the display plugin is its user.
//
// Choosing the model (at construction):
// - a non-empty name: the first model, in the registry's visiting order,
//   whose name equals it exactly; none fails with
//   "The driver foo do not exist. Available driver : ['bixolon', 'labau', 'epson']";
// - no name, or an empty one: the attached USB devices in the bus's
//   enumeration order; the first device whose (vendor, product) a model
//   lists decides (debug "Hardware found! Vendor id 0x403 Product id 0x6001
//   use driver bixolon");
// - no attached device matches: debug "Not Driver found, use default driver
//   bixolon", and the model named kDefaultDriver.
// A bus that cannot be read lists no device, so the default model is then
// chosen, with the error line "The USB devices cannot be read (<why>): use
// default driver bixolon"; an exception from the bus fails construction.
//
// Looking again (a display plugged in after start-up). When the model was
// chosen from the USB devices (no name), or the port is "auto", send_text()
// and get_status() look again first, at most once every kLookInterval, and
// at once after a hot-plug event where the bus gives them: a model that
// the devices attached now choose, other than the one in use, replaces it
// (logged like the first choice), and an "auto" port that is not listed
// now is searched for again. A look that finds nothing new changes
// nothing: a display unplugged keeps its model, and its status says
// "disconnected" until it comes back.
//
// Threads: send_text() is called by one thread at a time (the display
// plugin's worker). get_status() may be called from any thread, also while
// a message is being sent: it lists the serial ports and reads the model's
// device name; it opens nothing. A look that replaces the model while a
// message is being sent lets that message finish on the model it began
// with; one look runs at a time, and a caller that finds one running goes
// on without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "customer_display/model.h"
#include "customer_display/model_registry.h"
#include "device/driver_status.h"
#include "platform/serial.h"
#include "platform/usb.h"

namespace tillport::customer_display {

// A model name that no model bears.
class UnknownModelError : public Error {
 public:
  using Error::Error;
};

class Driver {
 public:
  // The model taken when USB detection finds nothing.
  static constexpr std::string_view kDefaultDriver = "bixolon";

  // How often send_text() and get_status() look again at most.
  static constexpr std::chrono::seconds kLookInterval{1};

  // Chooses and constructs the model (see the file comment).
  // `serial_ports`, `usb`, `log` and `models` must outlive the driver.
  // Throws UnknownModelError for a name no model bears, ConfigValueError
  // for a rate or time-out that does not convert.
  Driver(const DriverConfig& config, std::string_view use_driver_name,
         platform::SerialPorts& serial_ports, platform::UsbBus& usb, Log* log = nullptr,
         const ModelRegistry& models = ModelRegistry::builtin());
  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Shows one message, top line first, on the chosen model
  // (AbstractDriver::send_text): an empty list leaves the screen blank. Its
  // failures reach the caller, already logged as
  // "Exception in serial connection: <what>".
  void send_text(const std::vector<std::string>& lines);

  // "connected" with no messages when the model's device is among the
  // serial ports listed now (by name, or as the same file: a symbolic link
  // such as /dev/serial/by-id/... to a listed port counts); otherwise
  // "disconnected" with "Available device:" followed by the description of
  // every listed port, in the list's order (device/ports.h). Throws what
  // listing the ports throws.
  device::DriverStatus get_status() const;

  // The model in use now; a later look may replace it, while this one
  // lives on for whoever holds it.
  std::shared_ptr<AbstractDriver> driver() const;

 private:
  Log& log() const { return log_ ? *log_ : device::discard_log(); }
  ModelEnvironment environment() const { return {&serial_ports_, log_}; }
  // The first model an attached device lists, and that device; a null
  // model when none does, `failure` telling why the bus could not be read.
  struct Attached {
    const ModelRegistry::ModelClass* model = nullptr;
    platform::UsbDeviceId device{};
    std::string failure;
  };
  Attached model_of_attached() const;
  // The debug line of a model chosen by `attached`.
  void say_found(const Attached& attached) const;
  void use(const ModelRegistry::ModelClass& model, std::unique_ptr<AbstractDriver> made) const;
  // See "Looking again" in the file comment.
  void look_again() const;

  platform::SerialPorts& serial_ports_;
  platform::UsbBus& usb_;
  const ModelRegistry& models_;
  Log* log_;
  const DriverConfig config_;
  // Whether the attached devices chose the model, and whether the port is
  // searched for.
  const bool chosen_by_usb_;
  const bool auto_port_;

  // Mutable: a look (from get_status() too) refreshes what the driver is.
  mutable Mutex model_mutex_;
  mutable std::shared_ptr<AbstractDriver> driver_ TILLPORT_GUARDED_BY(model_mutex_);
  mutable const ModelRegistry::ModelClass* model_ TILLPORT_GUARDED_BY(model_mutex_) = nullptr;

  mutable Mutex look_mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> last_look_
      TILLPORT_GUARDED_BY(look_mutex_);
  // Set by the bus's hot-plug events (on its thread).
  mutable std::atomic<bool> bus_changed_{false};
  // Declared last, so that it ends before anything its callback reaches.
  std::unique_ptr<platform::UsbWatch> watch_;
};

}  // namespace tillport::customer_display
