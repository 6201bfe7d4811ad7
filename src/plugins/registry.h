// `drivers`: the process-wide map from registry key to driver, in the order
// the keys were added. Filled while plugins load (and once by a
// first-request hook); afterwards only read, by any number of threads,
// without a lock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/base_driver.h"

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

 private:
  std::vector<Entry> entries_;
};

}  // namespace tillport::plugins
