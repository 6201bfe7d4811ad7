// Loading the configured plugins into the HTTP application and `drivers`,
// by name, through the explicit table of every plugin of the service.
#pragma once

#include <string>
#include <vector>

#include "plugins/plugin.h"

namespace tillport::plugins {

// The plugin list taken when `application` has no `drivers` key.
const std::vector<std::string>& default_drivers();

// Reads `application`/`drivers` (the section is required) and loads the
// named plugins in order, each once. Returns their names in that order.
// Throws on an unknown name, a plugin not available in this build, or any
// failure of a plugin's registration.
std::vector<std::string> load_plugins(PluginContext& context);

// Loads one plugin by name; same failures as load_plugins.
void load_plugin(const std::string& name, PluginContext& context);

}  // namespace tillport::plugins
