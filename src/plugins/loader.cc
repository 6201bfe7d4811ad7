#include "plugins/loader.h"

#include <set>

#include "base/text.h"
#include "plugins/cups_driver.h"
#include "plugins/display_plugin.h"
#include "plugins/escpos_plugin.h"
#include "plugins/odoo8.h"
#include "plugins/opcua_driver.h"
#include "plugins/scale_driver.h"
#include "plugins/serial_plugin.h"
#include "plugins/signature_plugin.h"
#include "plugins/telium_driver.h"
#include "plugins/win32print_driver.h"

namespace tillport::plugins {

namespace {

struct PluginEntry {
  const char* name;
  Registration registration;
};

// Every plugin name, in the order of the default list.
constexpr PluginEntry kPlugins[] = {
    {"cups_driver", &register_cups_driver},
    {"win32print_driver", &register_win32print_driver},
    {"display_driver", &register_display_driver},
    {"escpos_driver", &register_escpos_driver},
    {"scale_driver", &register_scale_driver},
    {"serial_driver", &register_serial_driver},
    {"signature_driver", &register_signature_driver},
    {"telium_driver", &register_telium_driver},
    {"opcua_driver", &register_opcua_driver},
    {"odoo8", &register_odoo8},
};

// Units of the plugin folder that are not plugins; naming them loads nothing.
constexpr const char* kInertUnits[] = {"base_driver", "scale_protocols"};

}  // namespace

const std::vector<std::string>& default_drivers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& plugin : kPlugins) out.emplace_back(plugin.name);
    return out;
  }();
  return names;
}

void load_plugin(const std::string& name, PluginContext& context) {
  if (name.empty()) return;
  for (const char* inert : kInertUnits) {
    if (name == inert) return;
  }
  for (const auto& plugin : kPlugins) {
    if (name != plugin.name) continue;
    plugin.registration(context);
    return;
  }
  throw PluginError("No plugin named '" + name + "'");
}

std::vector<std::string> load_plugins(PluginContext& context) {
  if (!context.config.has_section("application")) {
    throw PluginError("The configuration has no section [application]");
  }
  std::vector<std::string> names =
      context.config.has_option("application", "drivers")
          ? text::split_at_commas(context.config.get("application", "drivers"))
          : default_drivers();
  std::set<std::string> seen;
  std::vector<std::string> loaded;
  for (const auto& name : names) {
    if (!seen.insert(name).second) continue;
    load_plugin(name, context);
    loaded.push_back(name);
  }
  return loaded;
}

}  // namespace tillport::plugins
