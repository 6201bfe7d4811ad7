// Loading the configured plugins into the HTTP application and `drivers`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/http_app.h"
#include "plugins/registry.h"

namespace tillport::plugins {

// What a plugin's registration reaches: the configuration, the application
// it adds routes to, and the registry it adds its driver to. The platform
// facilities a plugin uses come through here too, so tests can hand fakes.
struct PluginContext {
  const Config& config;
  http::App& app;
  DriverRegistry& drivers;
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
