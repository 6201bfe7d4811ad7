/*
 * Checks which plugins a configuration text loads, and what loading leaves behind. Each test hands
 * its text to one helper, which builds a fresh application and driver registry, loads the plugins
 * into them and reduces the outcome to a few plain values. Routes stand as the evidence that a
 * plugin was registered.
 */
#include "plugins/loader.h"

#include <gtest/gtest.h>

namespace tillport::plugins {
namespace {

struct LoadResult {
  std::string error;  // empty when loading succeeded
  bool odoo8_routes = false;
  bool opcua_route = false;
  std::size_t drivers = 0;
};

LoadResult load(const std::string& ini) {
  Config config = Config::parse(ini);
  http::App app;
  DriverRegistry drivers;
  PluginContext context{config, app, drivers};
  LoadResult result;
  // The error is kept as text so that the routes and drivers can still be inspected after a failed
  // load.
  try {
    load_plugins(context);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  result.odoo8_routes = app.has_route("/hw_proxy/hello");
  result.opcua_route = app.has_route("/hw_proxy/opcua_write");
  result.drivers = drivers.size();
  return result;
}

TEST(LoaderTest, DefaultListHoldsTheTenPluginsInOrder) {
  EXPECT_EQ(default_drivers(), (std::vector<std::string>{
                                   "cups_driver", "win32print_driver", "display_driver",
                                   "escpos_driver", "scale_driver", "serial_driver",
                                   "signature_driver", "telium_driver", "opcua_driver", "odoo8"}));
}

TEST(LoaderTest, PluginLists) {
  struct Case {
    std::string ini;
    std::string error_part;  // empty: loads
    bool odoo8;
  };
  // Names are not trimmed: in "odoo8, odoo8" the second name keeps its blank and is reported as
  // unknown. The route is there all the same, because the first name was loaded before the error.
  // Repeating a name exactly is no error, and an empty list loads nothing.
  const std::vector<Case> cases = {
      {"[application]\ndrivers = odoo8\n", "", true},
      {"[application]\ndrivers = odoo8,odoo8\n", "", true},
      {"[application]\ndrivers =\n", "", false},
      {"[application]\ndrivers = base_driver,scale_protocols,odoo8\n", "", true},
      // These read their sections per request, none at start-up.
      {"[application]\ndrivers = serial_driver,signature_driver,odoo8\n", "", true},
      {"[application]\ndrivers = odoo8, odoo8\n", "' odoo8'", true},
      {"[application]\ndrivers = odoo9\n", "odoo9", false},
      {"[server]\nport = 1\n", "[application]", false},
  };
  for (const auto& c : cases) {
    auto result = load(c.ini);
    if (c.error_part.empty()) {
      EXPECT_EQ(result.error, "") << c.ini;
    } else {
      EXPECT_NE(result.error.find(c.error_part), std::string::npos)
          << c.ini << " -> " << result.error;
    }
    EXPECT_EQ(result.odoo8_routes, c.odoo8) << c.ini;
  }
}

TEST(LoaderTest, OpcUaPluginAddsItsRouteAndNoDriver) {
  auto result = load("[application]\ndrivers = opcua_driver,odoo8\n");
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.opcua_route);
  EXPECT_TRUE(result.odoo8_routes);
  // The OPC UA plugin works through its route alone, so it must not show up in the status map.
  EXPECT_EQ(result.drivers, 0u);
}

}  // namespace
}  // namespace tillport::plugins
