// The point-of-sale protocol endpoints: hello, handshake, status_json, log.
#pragma once

#include <string>

#include "plugins/base_driver.h"
#include "plugins/plugin.h"

namespace tillport::plugins {

// Registers the four routes. Reads no configuration and adds no driver.
void register_odoo8(PluginContext& context);

// The line /hw_proxy/log writes for `arguments`: the text form of each
// element joined by single blanks (texts unchanged, numbers in decimal,
// anything else as JSON). A non-list prints as a one-element list would.
std::string log_line(const Json& arguments);

}  // namespace tillport::plugins
