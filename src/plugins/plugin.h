// The contract between the loader and a plugin: what a plugin's
// registration function receives. A plugin reads its configuration
// section, builds its driver from the platform facilities it is handed,
// adds the driver to `drivers` and its routes to the application.
//
// Registration runs once, on the main thread, before the server starts.
// Anything a plugin keeps (the configuration, the facilities) lives until
// the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/http_app.h"
#include "plugins/registry.h"

namespace tillport::platform {
class Mtp;
class NetworkInterfaces;
class SerialPorts;
class Spooler;
class UsbBus;
}  // namespace tillport::platform

namespace tillport::plugins {

// The platform facilities plugins use. Facilities::system() fills every
// field with the system's own; a test starts from it and overwrites the
// fields it fakes. The objects pointed to outlive every plugin.
struct Facilities {
  platform::UsbBus* usb = nullptr;
  platform::SerialPorts* serial = nullptr;
  // The Windows spooler; null on a system that has none.
  platform::Spooler* spooler = nullptr;
  platform::NetworkInterfaces* network = nullptr;
  // MTP devices (the signature pad).
  platform::Mtp* mtp = nullptr;
  // Where page templates are read.
  std::filesystem::path templates;

  static Facilities system();
};

// What a plugin's registration reaches: the configuration, the application
// it adds routes to, the registry it adds its driver to, and the platform
// facilities.
// A further receipt printer's own port ([escpos_driver:NAME] port), with
// the App that answers there, for the server to listen on.
struct PrinterPort {
  std::string name;
  std::uint16_t port = 0;
  std::unique_ptr<http::App> app;
};

struct PluginContext {
  const Config& config;
  http::App& app;
  DriverRegistry& drivers;
  Facilities facilities = Facilities::system();
  // Where plugins leave the further ports they need; null: none is served.
  std::vector<PrinterPort>* printer_ports = nullptr;
};

// A plugin that cannot be loaded; start-up stops with it.
class PluginError : public Error {
 public:
  using Error::Error;
};

// A plugin's registration function: reads, builds and registers, or throws
// (PluginError, ConfigError, or the failure of building the driver) to stop
// start-up.
using Registration = void (*)(PluginContext&);

}  // namespace tillport::plugins
