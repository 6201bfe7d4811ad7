/*
 * Connects the customer display to the service's routes, in builds with and without the display
 * library. Registration creates the driver when the library is there, then adds both routes behind
 * check(). A text request is parsed on the request's own thread, so bad JSON is answered directly,
 * and the lines are then queued for the display's worker. The status page has one handler that
 * only renders it and another that queues the screens first.
 */
#include "plugins/display_plugin.h"

#include <iostream>

#include "base/log_text.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "plugins/client_params.h"

#ifndef TILLPORT_WITHOUT_CUSTOMER_DISPLAY
#include "customer_display/model_registry.h"
#include "plugins/display_driver.h"
#endif

namespace tillport::plugins {

namespace {

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.display_driver"); }

// The lines of a text_to_display: its text parsed as JSON, as deep as a
// request body may nest (deeper would cost a stack frame per level when
// the value is written to the log).
Json parse_text_to_display(const Json& text) {
  if (!text.is_string()) {
    throw http::HttpError(400, "text_to_display must be a text holding a JSON list of lines");
  }
  // The parser calls this while it reads, so the throw stops it at the first level too deep,
  // before the rest is built.
  const auto bounded = [](int depth, Json::parse_event_t, Json&) {
    if (depth > static_cast<int>(http::kMaxJsonDepth)) {
      throw http::HttpError(400, "text_to_display is nested deeper than " +
                                     std::to_string(http::kMaxJsonDepth) + " levels");
    }
    // True keeps the value just parsed; false would drop it from the result.
    return true;
  };
  try {
    // The HttpError from the depth check is not a parse_error, so it passes the catch below with
    // its own message.
    return Json::parse(text.get_ref<const std::string&>(), bounded);
  } catch (const Json::parse_error& e) {
    throw http::HttpError(400, std::string("text_to_display is not JSON: ") + e.what());
  }
}

}  // namespace

const char* const kDisplayLibraryMissing =
    "DISPLAY: the customer display library (customer_display) is not part of this build: "
    "library not installed";

const PluginMeta& display_plugin_meta() {
  static const PluginMeta meta{
      "POS Display",
      "Adds customer display support to tillport",
      {"customer_display"},
      // The service's own package, which is built with the library.
      {"tillportd"},
  };
  return meta;
}

bool display_library_installed() {
#ifdef TILLPORT_WITHOUT_CUSTOMER_DISPLAY
  return false;
#else
  return true;
#endif
}

std::vector<std::pair<platform::UsbDeviceId, std::string>> display_usb_devices() {
  std::vector<std::pair<platform::UsbDeviceId, std::string>> devices;
#ifndef TILLPORT_WITHOUT_CUSTOMER_DISPLAY
  for (const auto& model : customer_display::ModelRegistry::builtin().itersubclasses()) {
    // A model with several ids gives one pair for each, and a model with none adds nothing.
    for (const auto& id : model.vendor_id_product_id) devices.emplace_back(id, model.name);
  }
#endif
  return devices;
}

void register_display_driver(PluginContext& context) {
  const bool installed = display_library_installed();
  std::shared_ptr<ThreadDriver> driver;
  if (installed) {
#ifndef TILLPORT_WITHOUT_CUSTOMER_DISPLAY
    // A ConfigError from here leaves the function before the driver or either route is registered.
    auto display = make_display_driver(context);
    context.drivers.add("display", display);
    // Kept as the base type, so that the handlers below compile in a build that has no
    // DisplayDriver.
    driver = display;
#endif
  } else {
    std::cout << kDisplayLibraryMissing << std::endl;
  }
  // Without the library `driver` stays null: check() answers before either
  // handler runs.
  const auto send_text = [driver](const http::Request& request) {
    plugin_logger().debug("LCD: Call send_text");
    Json lines = parse_text_to_display(client_param(request, "text_to_display"));
    // Tested first so that the lines are turned into text only when they will be logged.
    if (plugin_logger().enabled_for(logging::Level::debug)) {
      // By default dump() throws on invalid UTF-8; with replace, writing the log line cannot fail
      // the request for that reason.
      plugin_logger().debug("LCD: lines=" + text::loggable(lines.dump(
                                                -1, ' ', false, Json::error_handler_t::replace)));
    }
    // The reply carries push_task's own answer, so a queue that did not take the lines shows as
    // false.
    return http::jsonrpc_reply(driver->push_task("send_text", std::move(lines)));
  };
  // The page shows a button; its form's post starts the screens.
  const auto status_page = [templates = context.facilities.templates](bool sent) {
    return http::text_response(
        200, render_page(templates, "display_status.html", nlohmann::json{{"sent", sent}}),
        "text/html; charset=utf-8");
  };
  const auto show_status = [status_page](const http::Request&) { return status_page(false); };
  const auto display_status = [driver, status_page](const http::Request&) {
    // A refused task must not get the page with sent set to true, since no screens would follow.
    if (!driver->push_task("display_status")) return queue_full_reply();
    return status_page(true);
  };

  const PluginMeta& meta = display_plugin_meta();
  context.app.jsonrpc_route("/hw_proxy/send_text_customer_display",
                            check(installed, meta, send_text));
  // The order of the handlers matters: the first only shows the page, the second starts the
  // screens.
  context.app.action_page("/display_status.html", check(installed, meta, show_status),
                          check(installed, meta, display_status));
}

}  // namespace tillport::plugins
