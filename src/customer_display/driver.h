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
// The USB bus is read only here. A bus that cannot be read lists no device,
// so the default model is then chosen, with the error line "The USB
// devices cannot be read (<why>): use default driver bixolon"; an
// exception from the bus fails construction.
//
// Threads: send_text() is called by one thread at a time (the display
// plugin's worker). get_status() may be called from any thread, also while
// a message is being sent: it reads the device name, fixed at construction,
// and lists the serial ports; it opens nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // Chooses and constructs the model (see the file comment). `serial_ports`
  // must outlive the driver; `usb` and `models` are used only here. Throws
  // UnknownModelError for a name no model bears, ConfigValueError for a
  // rate or time-out that does not convert.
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

  // The chosen model.
  AbstractDriver& driver() { return *driver_; }
  const AbstractDriver& driver() const { return *driver_; }

 private:
  Log& log() const { return log_ ? *log_ : device::discard_log(); }

  platform::SerialPorts& serial_ports_;
  Log* log_;
  std::unique_ptr<AbstractDriver> driver_;
};

}  // namespace tillport::customer_display
