// The service with ten drivers and the pages, for bench/page_load: serves
// /status.html and /metrics (and /hw_proxy/handshake, the reference) on
// 127.0.0.1 until it is stopped.
//   status_page_server <build-dir> <port>
// The drivers answer a fixed status at once, so what is measured is the
// page itself: the registry walk, the template and the HTTP layer.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/http_app.h"
#include "core/http_server.h"
#include "plugins/loader.h"
#include "plugins/odoo8.h"
#include "plugins/registry.h"
#include "views/metrics_view.h"
#include "views/views.h"

using namespace tillport;

namespace {

// Both answers are fixed at construction and held const. get_status ignores its argument and hands
// out a copy, so a request costs no device access and every page load sees the same data.
class FixedDriver : public plugins::AbstractDriver {
 public:
  FixedDriver(plugins::Json icon, plugins::DriverStatus status)
      : icon_(std::move(icon)), status_(std::move(status)) {}
  plugins::DriverStatus get_status(const plugins::Json&) override { return status_; }
  plugins::Json get_vendor_product() const override { return icon_; }

 private:
  const plugins::Json icon_;
  const plugins::DriverStatus status_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both arguments are required. A wrong count exits 2, while a failure during set-up or serving
  // exits 1.
  if (argc != 3) {
    std::cerr << "usage: status_page_server <build-dir> <port>\n";
    return 2;
  }
  try {
    // Parsed from text in memory, so the run depends on no config.ini.
    const Config config = Config::parse("[server]\ncors_origins = *\n");
    plugins::DriverRegistry drivers;
    // The rows cover four states with zero to two messages each, so the page has both empty and
    // filled message lists to render. Rows may share an icon, as display and display_2 do, but
    // each has its own key.
    const struct {
      const char* key;
      const char* icon;
      plugins::DriverStatus status;
    } kDrivers[] = {
        {"cups", "cups-icon", {"connected", {"3 printers: Office, Kitchen, Labels"}}},
        {"win32print", "windows-icon", {"disconnected", {}}},
        {"display", "1504_11", {"connected", {"Epson DM-D110 on /dev/ttyUSB0"}}},
        {"escpos", "escpos-icon", {"error", {"The printer does not answer", "Paper out"}}},
        {"telium", "telium_image", {"connected", {}}},
        {"scale", "toledo", {"connecting", {"Waiting for the scale on /dev/ttyS0"}}},
        {"escpos_kitchen", "escpos-icon", {"connected", {}}},
        {"display_2", "1504_11", {"disconnected", {}}},
        {"scale_2", "default_scale", {"error", {"No answer within 1 s"}}},
        {"spare", "device_not_found", {"disconnected", {}}},
    };
    for (const auto& d : kDrivers) {
      // Each driver gets its own copy of the row's icon and status, so nothing registered points
      // back into this table.
      drivers.add(d.key, std::make_shared<FixedDriver>(d.icon, d.status));
    }
    http::App app;
    app.set_cors_origins("*");
    plugins::PluginContext context{config, app, drivers};
    plugins::register_odoo8(context);
    // The first argument serves only here, to find the page sources.
    views::register_views(app, config, drivers, views::PageSources::beside(argv[1]));
    views::register_metrics(app, drivers, "bench", true);
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // atoi yields 0 for text that does not start with a number.
    options.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    http::Server server(app, options);
    // The port is the one the server reports, not the argument. std::endl flushes the line before
    // run() takes over the thread, so a script waiting on a pipe can read it.
    std::cout << "serving on 127.0.0.1:" << server.port() << std::endl;
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "status_page_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
