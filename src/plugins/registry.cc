#include "plugins/registry.h"

namespace tillport::plugins {

void DriverRegistry::add(std::string key, std::shared_ptr<AbstractDriver> driver) {
  if (contains(key)) return;
  driver->set_registry_key(key);
  entries_.emplace_back(std::move(key), std::move(driver));
}

AbstractDriver* DriverRegistry::find(std::string_view key) const {
  for (const auto& [k, driver] : entries_) {
    if (k == key) return driver.get();
  }
  return nullptr;
}

}  // namespace tillport::plugins
