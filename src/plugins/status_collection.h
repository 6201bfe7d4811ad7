// Asking every driver for its status at once, with a deadline.
//
// The status request and the status page ask each driver for its status
// (get_status), and a driver's query may touch its device or a server
// behind it, which can hang. StatusCollection asks all drivers at once,
// each on a thread it keeps for that driver, and waits for their answers
// until one deadline: a driver that has not answered by then is reported
// "disconnected" with the message late_message(deadline), and the others
// are not held by it. Drivers that answer sooner cost no more than their
// own query; the whole collection never waits longer than the deadline.
//
// A driver is asked once at a time. A collection that comes while that
// driver's previous query still runs waits (with its own deadline) for
// that query's answer instead of asking again, so a hung driver holds its
// one thread, never one per poll. A query is asked with the parameters of
// the collection that started it; every driver ignores them.
//
// Failures: a get_status that throws fails the collection with its
// exception, for each collection waiting on that query, as when it was
// called directly (the request then answers 500). Lateness is no failure.
//
// Threads: collect() from any number of threads at once. The destructor
// waits for queries still running, as long as their drivers' own bounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "plugins/base_driver.h"

namespace tillport::plugins {

class StatusCollection {
 public:
  // Below the point-of-sale client's own patience with the status request
  // (2.5 s), so that it hears the devices that did answer.
  static constexpr std::chrono::milliseconds kDeadline{2000};

  explicit StatusCollection(std::chrono::milliseconds deadline = kDeadline);
  ~StatusCollection();
  StatusCollection(const StatusCollection&) = delete;
  StatusCollection& operator=(const StatusCollection&) = delete;

  // The status of each driver of `drivers`, in their order.
  std::vector<DriverStatus> collect(const std::vector<std::shared_ptr<AbstractDriver>>& drivers,
                                    const Json& params);

  // "No answer to the status request within 2 s"
  static std::string late_message(std::chrono::milliseconds deadline);

 private:
  class Asker;
  Asker& asker_for(const std::shared_ptr<AbstractDriver>& driver);

  const std::chrono::milliseconds deadline_;
  Mutex mutex_;  // the table of askers, one per driver, made on first use
  std::map<const AbstractDriver*, std::unique_ptr<Asker>> askers_ TILLPORT_GUARDED_BY(mutex_);
};

}  // namespace tillport::plugins
