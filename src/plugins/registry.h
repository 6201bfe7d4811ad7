// `drivers`: the process-wide map from registry key to driver, in the order
// the keys were added. Filled while plugins load (and once by a
// first-request hook); afterwards only read, by any number of threads,
// without a lock. It also asks its drivers for their statuses, all at once
// and with a deadline (statuses(), plugins/status_collection.h).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/base_driver.h"
#include "plugins/status_collection.h"

namespace tillport::plugins {

class DriverRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<AbstractDriver>>;

  // Adds `driver` under `key`; a key already present keeps its driver.
  void add(std::string key, std::shared_ptr<AbstractDriver> driver);
  // The driver under `key`, or null.
  AbstractDriver* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // Every driver's status under its key, in registry order: asked at once,
  // and "disconnected" for a driver that has not answered within
  // StatusCollection::kDeadline. Throws what a driver's get_status threw.
  std::vector<std::pair<std::string, DriverStatus>> statuses(const Json& params) const;

 private:
  std::vector<Entry> entries_;
  // Its threads hold their drivers, so they never outlive them. Null only
  // in a registry moved from.
  std::unique_ptr<StatusCollection> statuses_ = std::make_unique<StatusCollection>();
};

}  // namespace tillport::plugins
