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

std::vector<std::pair<std::string, DriverStatus>> DriverRegistry::statuses(
    const Json& params) const {
  std::vector<std::shared_ptr<AbstractDriver>> drivers;
  drivers.reserve(entries_.size());
  for (const auto& entry : entries_) drivers.push_back(entry.second);
  std::vector<DriverStatus> found = statuses_->collect(drivers, params);
  std::vector<std::pair<std::string, DriverStatus>> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    out.emplace_back(entries_[i].first, std::move(found[i]));
  }
  return out;
}

}  // namespace tillport::plugins
