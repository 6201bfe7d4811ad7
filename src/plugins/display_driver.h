// The customer display as a driver of the service: the customer-display
// library's Driver run on a ThreadDriver's worker.
//
// Built only when the customer-display library is part of the build;
// display_plugin.h is the plugin that registers it, with or without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "core/config.h"
#include "customer_display/ascii.h"
#include "customer_display/driver.h"
#include "plugins/base_driver.h"
#include "plugins/plugin.h"

namespace tillport::plugins {

// One screen of the status sequence: two lines, then a pause.
struct StatusScreen {
  const char* top;
  const char* bottom;
  std::chrono::milliseconds pause;
};

// The status sequence /display_status.html plays: the service's name, three
// screens on what it does, and "Status:" "OK". The pauses add up to 11.5 s.
const std::vector<StatusScreen>& status_screens();

// The driver configuration map from [display_driver]: device_name,
// device_rate and device_timeout are required; an empty name, a rate of 0
// and a time-out of 0 are left out, so that the library's defaults apply.
// Throws ConfigError naming the key when one is missing, is not a number
// (an empty rate or time-out included) or is out of range (rate 0 or
// 1..4000000, time-out 0..3600 seconds).
customer_display::DriverConfig display_config_map(const Config& config);

// The model name handed to the library: `driver_name` when the key is
// present (an empty one lets the attached USB devices choose), else
// "bixolon".
std::string display_model_name(const Config& config);

class DisplayDriver : public ThreadDriver, public customer_display::Driver {
 public:
  // The icon key of the status page, whatever the model.
  static constexpr std::string_view kVendorProduct = "1504_11";

  // The library chooses its model and resolves its port here (see
  // customer_display/driver.h for what fails). Its log lines go to the
  // plugin's logger.
  DisplayDriver(Key key, const customer_display::DriverConfig& config,
                std::string_view use_driver_name, platform::SerialPorts& serial_ports,
                platform::UsbBus& usb);

  // From the list of serial ports (the library's status); never fails: any
  // failure answers "disconnected" without messages and is logged at debug
  // level as "Could not retrieve serial display status".
  DriverStatus get_status(const Json& params) override;

  // Tasks, run on the worker (public so that tests may run them directly).
  //
  // Shows the lines, given as a JSON list of texts. Throws Error "lines
  // should be a list" for anything else than a list, and "lines should be a
  // list of texts" for a list holding something else than texts, in both
  // cases before the port is opened. The library's failures pass on.
  void send_text(const Json& lines);
  // Plays status_screens(), each a message then its pause. A failing
  // message ends the sequence there. Destroying the driver ends it at the
  // pause it is in.
  void display_status();
  // The order the customer screen shows, on the display's two rows
  // (display_order.h): `order` holds the texts name and price of its last
  // line and total; null blanks the display.
  void show_order(const Json& order);

 protected:
  void on_stop() override;

 private:
  // Waits `pause`; false, at once, when the driver is being destroyed.
  bool pause_for(std::chrono::milliseconds pause);

  customer_display::AsciiTransliterator ascii_;  // the worker's only

  Mutex pause_mutex_;
  std::condition_variable pause_wake_;
  bool stopping_ TILLPORT_GUARDED_BY(pause_mutex_) = false;
};

// Reads [display_driver] and makes the driver from the facilities' serial
// ports and USB bus. Throws ConfigError for the section's keys, and the
// library's failures (an unknown model name).
std::shared_ptr<DisplayDriver> make_display_driver(const PluginContext& context);

}  // namespace tillport::plugins
