#include "plugins/status_collection.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

namespace tillport::plugins {

// One driver's status thread: runs a query whenever one is asked for, and
// keeps the last answer for the collections waiting on it.
class StatusCollection::Asker {
 public:
  explicit Asker(std::shared_ptr<AbstractDriver> driver)
      : driver_(std::move(driver)), thread_([this] { run(); }) {}

  ~Asker() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  // Starts a query unless one runs; returns the number of the query whose
  // answer the caller is to wait for.
  std::uint64_t ask(const Json& params) {
    MutexLock lock(mutex_);
    if (answered_ == asked_) {
      ++asked_;
      params_ = params;
      changed_.notify_all();
    }
    return asked_;
  }

  // The answer of query `ticket` (or of a later one), or nothing when it
  // has not come by `deadline`. Rethrows the query's failure.
  std::optional<DriverStatus> wait(std::uint64_t ticket,
                                   std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    while (answered_ < ticket) {
      if (!lock.wait_until(changed_, deadline) && answered_ < ticket) return std::nullopt;
    }
    if (failure_) std::rethrow_exception(failure_);
    return status_;
  }

 private:
  void run() {
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && answered_ == asked_) lock.wait(changed_);
      if (stopping_) return;
      const Json params = params_;
      lock.unlock();
      DriverStatus status;
      std::exception_ptr failure;
      try {
        status = driver_->get_status(params);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      status_ = std::move(status);
      failure_ = failure;
      answered_ = asked_;
      changed_.notify_all();
    }
  }

  const std::shared_ptr<AbstractDriver> driver_;

  Mutex mutex_;  // the queries asked and answered, and the last answer
  std::condition_variable changed_;
  std::uint64_t asked_ TILLPORT_GUARDED_BY(mutex_) = 0;
  std::uint64_t answered_ TILLPORT_GUARDED_BY(mutex_) = 0;
  Json params_ TILLPORT_GUARDED_BY(mutex_);
  DriverStatus status_ TILLPORT_GUARDED_BY(mutex_);
  std::exception_ptr failure_ TILLPORT_GUARDED_BY(mutex_);
  bool stopping_ TILLPORT_GUARDED_BY(mutex_) = false;

  std::thread thread_;  // last: it starts once the rest is set up
};

StatusCollection::StatusCollection(std::chrono::milliseconds deadline) : deadline_(deadline) {}

StatusCollection::~StatusCollection() = default;

std::string StatusCollection::late_message(std::chrono::milliseconds deadline) {
  char text[80];
  std::snprintf(text, sizeof text, "No answer to the status request within %g s",
                std::chrono::duration<double>(deadline).count());
  return text;
}

StatusCollection::Asker& StatusCollection::asker_for(
    const std::shared_ptr<AbstractDriver>& driver) {
  MutexLock lock(mutex_);
  std::unique_ptr<Asker>& asker = askers_[driver.get()];
  if (!asker) asker = std::make_unique<Asker>(driver);
  return *asker;
}

std::vector<DriverStatus> StatusCollection::collect(
    const std::vector<std::shared_ptr<AbstractDriver>>& drivers, const Json& params) {
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  std::vector<std::pair<Asker*, std::uint64_t>> asked;
  asked.reserve(drivers.size());
  for (const auto& driver : drivers) {
    Asker& asker = asker_for(driver);
    asked.emplace_back(&asker, asker.ask(params));
  }
  std::vector<DriverStatus> statuses;
  statuses.reserve(drivers.size());
  for (const auto& [asker, ticket] : asked) {
    std::optional<DriverStatus> status = asker->wait(ticket, deadline);
    statuses.push_back(status ? std::move(*status)
                              : DriverStatus{"disconnected", {late_message(deadline_)}});
  }
  return statuses;
}

}  // namespace tillport::plugins
