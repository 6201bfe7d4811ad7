// The udev rules the build writes: every USB id of the receipt printer
// table and of the display models has its rule for the service's group,
// and no rule stands for a device the service does not drive.
#include "plugins/udev_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "customer_display/model_registry.h"
#include "plugins/escpos_plugin.h"

namespace tillport::plugins {
namespace {

using Id = std::pair<unsigned, unsigned>;

std::string read_rules() {
  std::ifstream in(TILLPORT_UDEV_RULES_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ids of the USB nodes the rules give to `group`, read back as udev
// would match them.
std::set<Id> ids_given_to(const std::string& rules, const std::string& group) {
  static const std::regex rule(
      R"re(^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", GROUP="([a-z_][a-z0-9_-]*)", MODE="0664"$)re");
  std::set<Id> ids;
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, rule) && m[3] == group) {
      ids.insert({std::stoul(m[1], nullptr, 16), std::stoul(m[2], nullptr, 16)});
    }
  }
  return ids;
}

// The tables themselves, read here without the code that writes the rules.
std::set<Id> table_ids() {
  std::set<Id> ids;
  for (const auto& printer : supported_devices()) ids.insert({printer.vendor, printer.product});
  for (const auto& model : customer_display::ModelRegistry::builtin().itersubclasses()) {
    for (const auto& id : model.vendor_id_product_id) ids.insert({id.vendor, id.product});
  }
  return ids;
}

TEST(UdevRules, TheBuiltFileCoversEveryIdOfTheTablesAndNoOther) {
  const std::string rules = read_rules();
  ASSERT_FALSE(rules.empty()) << "no rules at " << TILLPORT_UDEV_RULES_FILE;
  const std::set<Id> tables = table_ids();
  // Both tables contribute: the printers' Epson ids and the Prolific
  // adapter of the Labau display.
  EXPECT_TRUE(tables.count({0x04b8, 0x0202}));
  EXPECT_TRUE(tables.count({0x067b, 0x2303}));
  EXPECT_EQ(ids_given_to(rules, "tillport"), tables);

  // Serial adapters on USB stay with the group the service's user is in.
  EXPECT_THAT(rules,
              ::testing::HasSubstr(
                  "SUBSYSTEM==\"tty\", SUBSYSTEMS==\"usb\", GROUP=\"dialout\", MODE=\"0660\"\n"));
  // An unplugged device gets no rule run for it.
  EXPECT_THAT(rules, ::testing::StartsWith("# "));
  EXPECT_THAT(rules, ::testing::HasSubstr("ACTION==\"remove\", GOTO=\"tillportd_end\"\n"));
  EXPECT_THAT(rules, ::testing::EndsWith("LABEL=\"tillportd_end\"\n"));
}

}  // namespace
}  // namespace tillport::plugins
