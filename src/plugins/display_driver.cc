/*
 * Runs the customer-display library on a service worker thread. At start, make_display_driver
 * turns the configuration section into the library's map of texts and builds the driver, whose
 * constructor registers three named tasks. Those tasks turn JSON or fixed screens into lines for
 * the library's send_text. The status sequence waits in pause_for, which shares a flag and a
 * condition variable with on_stop so that destruction can cut a pause short.
 */
#include "plugins/display_driver.h"

#include <charconv>
#include <cmath>

#include "core/logging.h"
#include "platform/serial.h"
#include "platform/usb.h"
#include "plugins/device_log.h"
#include "plugins/display_order.h"
#include "plugins/serial_settings.h"

namespace tillport::plugins {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSection = "display_driver";

// The longest read time-out the library takes.
constexpr double kMaxDeviceTimeout = 3600;

constexpr const char* kLoggerName = "tillport.plugins.display_driver";

logging::Logger& plugin_logger() { return logging::get_logger(kLoggerName); }

// The library's lines, in the plugin's logger.
device::Log& library_log() {
  // Static, so that the address given to the library stays valid after the driver's constructor
  // returns.
  static DeviceLog log(kLoggerName);
  return log;
}

// A number as the library reads it back: the shortest text that gives the
// same double.
std::string number_text(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out. to_chars writes no terminating zero; the end pointer gives the
  // length.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::vector<std::string> text_lines(const Json& lines) {
  if (!lines.is_array()) throw Error("lines should be a list");
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const Json& line : lines) {
    if (!line.is_string()) throw Error("lines should be a list of texts");
    out.push_back(line.get<std::string>());
  }
  return out;
}

}  // namespace

const std::vector<StatusScreen>& status_screens() {
  // Built on the first call and shared afterwards. StatusScreen holds bare pointers, which is
  // sound because the texts are literals.
  static const std::vector<StatusScreen> screens = {
      {"Tillport", "By", 2000ms},
      {"Tillport project", "tillportd service", 1500ms},
      {"Till hardware proxy", "for web POS clients", 1500ms},
      {"Printers, displays", "scales, payments", 1500ms},
      {"Status:", "OK", 5000ms},
  };
  return screens;
}

customer_display::DriverConfig display_config_map(const Config& config) {
  customer_display::DriverConfig map;
  const std::string device = config.get(kSection, "device_name");
  if (!device.empty()) map[std::string(customer_display::kDeviceNameKey)] = device;
  const long long rate = config.get_int(kSection, "device_rate", 0, kMaxBaudrate);
  if (rate != 0) map[std::string(customer_display::kDeviceRateKey)] = std::to_string(rate);
  const double timeout = config.get_number(kSection, "device_timeout");
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well;
  // testing for below 0 or above the maximum would let it through.
  if (!(timeout >= 0 && timeout <= kMaxDeviceTimeout)) {
    throw ConfigError("[display_driver] device_timeout: " + config.get(kSection, "device_timeout") +
                      " must be 0 to " + number_text(kMaxDeviceTimeout) + " seconds");
  }
  if (timeout != 0) map[std::string(customer_display::kDeviceTimeoutKey)] = number_text(timeout);
  return map;
}

std::string display_model_name(const Config& config) {
  return config.get(kSection, "driver_name", customer_display::Driver::kDefaultDriver);
}

DisplayDriver::DisplayDriver(Key key, const customer_display::DriverConfig& config,
                             std::string_view use_driver_name, platform::SerialPorts& serial_ports,
                             platform::UsbBus& usb)
    : ThreadDriver(key),
      customer_display::Driver(config, use_driver_name, serial_ports, usb, &library_log()) {
  // The names are what push_task is called with, so renaming one here means changing its callers
  // too.
  add_operation("send_text", [this](const Json& lines) { send_text(lines); });
  add_operation("display_status", [this](const Json&) { display_status(); });
  add_operation("show_order", [this](const Json& order) { show_order(order); });
  set_vendor_product(std::string(kVendorProduct));
}

DriverStatus DisplayDriver::get_status(const Json& /*params*/) {
  try {
    return customer_display::Driver::get_status();
  } catch (...) {
    try {
      plugin_logger().debug("Could not retrieve serial display status");
    } catch (...) {
      // The answer does not depend on the log line.
    }
    return DriverStatus{"disconnected", {}};
  }
}

void DisplayDriver::send_text(const Json& lines) {
  // The qualified name is needed, because this class's own send_text takes Json and hides the
  // library's.
  customer_display::Driver::send_text(text_lines(lines));
}

void DisplayDriver::show_order(const Json& order) {
  if (order.is_null()) return customer_display::Driver::send_text({});
  // A missing key gives an empty text, but a key holding something other than a text makes value()
  // throw, and the display keeps what it showed.
  const auto text = [&](const char* key) { return order.value(key, std::string()); };
  const OrderRows rows{text("name"), text("price"), text("total")};
  // With 20 columns, "Coffee" and "2.50" become 6 letters, 10 blanks and 4 digits and point; a
  // longer name is cut to 15 characters, which leaves one blank before the price.
  customer_display::Driver::send_text(
      order_rows(rows, kOrderColumns, [this](std::string_view utf8) { return ascii_(utf8); }));
}

void DisplayDriver::display_status() {
  for (const StatusScreen& screen : status_screens()) {
    customer_display::Driver::send_text({screen.top, screen.bottom});
    if (!pause_for(screen.pause)) return;
  }
}

bool DisplayDriver::pause_for(std::chrono::milliseconds pause) {
  // Fixed once, so that a wake-up before the time is over does not lengthen the pause.
  const auto deadline = std::chrono::steady_clock::now() + pause;
  MutexLock lock(pause_mutex_);
  while (!stopping_) {
    // A wait that ends at the deadline means the whole pause has passed; any other wake-up goes
    // back to test stopping_.
    if (!lock.wait_until(pause_wake_, deadline)) return true;
  }
  return false;
}

void DisplayDriver::on_stop() {
  {
    // The flag changes under the mutex because otherwise it could be set between pause_for's test
    // and its wait. The notification would then be missed, and destruction could be held up for
    // the rest of a pause, as long as 5 s on the last screen.
    MutexLock lock(pause_mutex_);
    stopping_ = true;
  }
  pause_wake_.notify_all();
}

std::shared_ptr<DisplayDriver> make_display_driver(const PluginContext& context) {
  customer_display::DriverConfig map = display_config_map(context.config);
  const std::string model = display_model_name(context.config);
  // Both facility pointers are dereferenced here, so they must be set before this is called.
  return make_driver<DisplayDriver>(map, model, *context.facilities.serial,
                                    *context.facilities.usb);
}

}  // namespace tillport::plugins
