// Loading the configured plugins into the HTTP application and `drivers`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/http_app.h"
#include "plugins/registry.h"

namespace tillport::platform {
class NetworkInterfaces;
class SerialPorts;
class Spooler;
class UsbBus;
}  // namespace tillport::platform

namespace tillport::plugins {

// The platform facilities plugins use. A null member means the system's
// own (facility()); tests set fakes.
struct Facilities {
  platform::UsbBus* usb = nullptr;
  platform::SerialPorts* serial = nullptr;
  // The Windows spooler; the system's is null where there is none.
  platform::Spooler* spooler = nullptr;
  bool spooler_set = false;
  platform::NetworkInterfaces* network = nullptr;
  // Where page templates are read; empty means beside the program.
  std::filesystem::path templates;

  platform::UsbBus& usb_bus() const;
  platform::SerialPorts& serial_ports() const;
  platform::Spooler* windows_spooler() const;
  platform::NetworkInterfaces& network_interfaces() const;
  std::filesystem::path templates_dir() const;
};

// What a plugin's registration reaches: the configuration (which lives as
// long as the process), the application it adds routes to, the registry it
// adds its driver to, and the platform facilities.
struct PluginContext {
  const Config& config;
  http::App& app;
  DriverRegistry& drivers;
  Facilities facilities = {};
};

class PluginError : public Error {
 public:
  using Error::Error;
};

// The plugin list taken when `application` has no `drivers` key.
const std::vector<std::string>& default_drivers();

// Splits a `drivers` value at every comma, without trimming.
std::vector<std::string> split_plugin_list(const std::string& value);

// Reads `application`/`drivers` (the section is required) and loads the
// named plugins in order, each once. Throws on an unknown name, a plugin
// not available in this build, or any failure of a plugin's registration.
void load_plugins(PluginContext& context);

// Loads one plugin by name; same failures as load_plugins.
void load_plugin(const std::string& name, PluginContext& context);

}  // namespace tillport::plugins
