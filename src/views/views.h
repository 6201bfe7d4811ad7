// The pages for the person who installs or checks the till: the start page,
// the state of every driver, the host's USB devices and the system facts,
// and the files they load (`static`, with the icons under static/images).
//
// Pages are Mustache templates (core/page_templates.h) whose texts go
// through the en_US catalogue, whatever the configured locale. Every page
// handler runs on its request's thread and shares nothing but the driver
// registry, which is only read, and the configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/http_app.h"
#include "plugins/registry.h"
#include "views/build_info.h"

namespace tillport::views {

// Where the pages come from. Production takes the folders beside the
// program; tests point elsewhere and give their own package list.
struct PageSources {
  std::filesystem::path templates;     // the page templates
  std::filesystem::path static_files;  // `static`, the icons under its images/
  std::filesystem::path translations;  // catalogues; the pages read en_US's
  // The libraries the system page lists, in any order.
  std::function<std::vector<Package>()> packages = linked_libraries;

  // The folders beside the program in `code_dir`.
  static PageSources beside(const std::filesystem::path& code_dir);
};

// The order of the system page: by name in upper case, names equal but for
// letter case keeping the order they came in.
void sort_packages(std::vector<Package>& packages);

// Registers the pages and the static routes:
//   GET /, /index.html   index.html
//   GET /status.html     status.html with drivers_info: one entry per driver
//                        in registry order, its icon asked before its status
//   GET /usb_devices.html  usb_devices.html with devices (runs lsusb; 500 when
//                        it cannot run or prints anything but a device list)
//   GET /system.html     system.html with tillport_info ([server]
//                        cors_origins, read on each request), system_info and
//                        installed_packages
//   POST, GET, PUT, OPTIONS /static/images/<path>  a file of static/images
//   GET /static/<path>   a file of static
// `config` and `drivers` must outlive `app`'s serving.
void register_views(http::App& app, const Config& config, const plugins::DriverRegistry& drivers,
                    PageSources sources);

}  // namespace tillport::views
