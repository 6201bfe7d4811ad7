// The customer-display plugin: [display_driver] to a DisplayDriver
// registered as "display", and its two routes.
//
//   /hw_proxy/send_text_customer_display  (POST, GET, PUT) params:
//       text_to_display, a text holding a JSON list of lines, top line
//       first. Queues the lines on the display's worker and answers result
//       true at once: the answer means queued, not shown. A
//       text_to_display that is missing, not a text or not JSON (or nested
//       deeper than any body may be) is answered 400 and nothing is queued.
//       A JSON value that is not a list of texts is queued, and its task
//       fails on the worker without touching the display.
//   /display_status.html  (GET) queues the status sequence and answers the
//       page display_status.html at once.
//
// A build without the customer-display library (the CMake option
// TILLPORT_WITHOUT_CUSTOMER_DISPLAY) prints the "DISPLAY: " notice when the
// plugin loads, reads no configuration, registers no driver, and keeps both
// routes, which then answer result false through check().
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/usb.h"
#include "plugins/base_driver.h"
#include "plugins/plugin.h"

namespace tillport::plugins {

// What check() reports for this plugin.
const PluginMeta& display_plugin_meta();

// Whether this build has the customer-display library.
bool display_library_installed();

// The USB ids of the built-in display models, each with its model's name,
// in the models' visiting order; none without the library.
std::vector<std::pair<platform::UsbDeviceId, std::string>> display_usb_devices();

// The notice printed when it has not.
extern const char* const kDisplayLibraryMissing;

void register_display_driver(PluginContext& context);

}  // namespace tillport::plugins
