// The driver bases every device plugin builds on.
//
// AbstractDriver keeps the recorded status of a driver (its own record of
// its last failures) and declares the two operations the registry calls on
// every driver. ThreadDriver adds a task queue and one worker thread that
// runs the queued tasks one at a time, so HTTP handlers can queue device
// work by name and answer at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "core/http_app.h"
#include "device/driver_status.h"

namespace tillport::plugins {

using Json = nlohmann::ordered_json;

// A status word ("connected", "connecting", "disconnected", "error") and
// the lines for people that go with it, oldest first: the device
// libraries' own record.
using device::DriverStatus;

class AbstractDriver {
 public:
  AbstractDriver() = default;
  virtual ~AbstractDriver() = default;
  AbstractDriver(const AbstractDriver&) = delete;
  AbstractDriver& operator=(const AbstractDriver&) = delete;

  // A fresh status of the device. Called on request threads, possibly while
  // the driver's worker runs a task; `params` are the status request's
  // parameters, which every driver accepts and ignores.
  virtual DriverStatus get_status(const Json& params) = 0;
  // The status page's icon key: a text, or null/false for no icon.
  virtual Json get_vendor_product() const = 0;

  // A copy of the recorded status.
  DriverStatus recorded_status() const;

  // Records a status. Under the same status word a message (an empty text
  // included) is appended unless it repeats the last one; a new status word
  // replaces the messages with `message` when that is a non-empty text.
  // Safe from any thread; updates of one driver never interleave.
  void set_status(const std::string& status, const std::optional<std::string>& message = {});

  // How many times the status word changed.
  std::uint64_t status_changes() const { return status_changes_.load(std::memory_order_relaxed); }

  // The key the registry knows the driver by, for the metrics ("escpos");
  // set once by DriverRegistry::add, before the driver is used.
  const std::string& registry_key() const { return registry_key_; }
  void set_registry_key(std::string key) { registry_key_ = std::move(key); }

 private:
  std::atomic<std::uint64_t> status_changes_{0};
  std::string registry_key_;
  mutable Mutex status_mutex_;
  DriverStatus status_ TILLPORT_GUARDED_BY(status_mutex_){"disconnected", {}};
};

// The error push_task raises for a task name the driver lacks.
class UnknownTaskError : public Error {
 public:
  using Error::Error;
};

class ThreadDriver;

template <typename D, typename... Args>
std::shared_ptr<D> make_driver(Args&&... args);

// A driver whose device work runs as named tasks on its own worker thread.
//
// The worker runs the derived driver's operations, so it must stop before
// any member of the derived class is destroyed, which the base destructor
// runs too late for. Drivers are therefore made only by make_driver(),
// whose final wrapper stops the worker first: a ThreadDriver-derived class
// takes a Key (which only make_driver can create) as its constructor's
// first argument and hands it to ThreadDriver(key).
class ThreadDriver : public AbstractDriver {
 public:
  // An operation of the driver, run on the worker with the task's data.
  using Operation = std::function<void(const Json& data)>;

  // Proof of construction through make_driver().
  class Key {
   private:
    Key() = default;
    template <typename D, typename... Args>
    friend std::shared_ptr<D> make_driver(Args&&... args);
  };

  explicit ThreadDriver(Key key);
  // Tasks still queued are dropped; the worker has been stopped by then.
  ~ThreadDriver() override;

  Json get_vendor_product() const override;

  // The bytes of task data a driver holds at most, queued and running,
  // unless set_queue_budget() says otherwise: room for two of the largest
  // receipts a route takes (16 MiB, escpos_plugin.h), or thousands of
  // ordinary ones, and far more than a display or a terminal queues.
  static constexpr std::size_t kQueueBudget = 32u << 20;

  // Queues `task` with `data` and returns true without waiting. Throws
  // UnknownTaskError ("The method X do not exist for the Driver") when the
  // driver has no operation of that name; then nothing is queued and the
  // worker is not started. Returns false, queueing nothing, when the task's
  // data would take the bytes held (those of the tasks waiting and of the
  // one running, as task_bytes() counts them) beyond the budget: a flood of
  // requests cannot take the till's memory, and the client learns at once
  // that its task was not taken. Refusals are logged as warnings (logger
  // "tillport"), one a second at most, with the number left unlogged.
  // Safe from any number of threads.
  [[nodiscard]] bool push_task(const std::string& task, Json data = nullptr);

  // The budget of this driver's queue in bytes (kQueueBudget until set).
  void set_queue_budget(std::size_t bytes);
  // What a task's data counts against the budget: the bytes of its texts
  // and keys, and a few bytes for every value.
  static std::size_t task_bytes(const Json& data);

  // Called on the worker when its task has run: with null when it
  // succeeded, else with its failure, after the failure is recorded and
  // logged. A task dropped unrun (the driver destroyed first) never calls
  // it; it is destroyed then.
  using Done = std::function<void(std::exception_ptr failure)>;
  // push_task() that also tells `done` how the task went, so that a caller
  // can wait for its own task while it runs in queue order with every other.
  // A task the budget refuses (false) never calls `done`.
  [[nodiscard]] bool push_task(const std::string& task, Json data, Done done);
  // push_task() of a task whose data stands for `held_bytes` kept
  // elsewhere until it has run (a printer's job kept in its history):
  // they count against the budget with the data.
  [[nodiscard]] bool push_task(const std::string& task, Json data, Done done,
                               std::size_t held_bytes);

  // Starts the worker unless it runs; concurrent calls start exactly one.
  void lockedstart();

  // Runs one task now, on the calling thread.
  void process_task(const std::string& task, double timestamp, const Json& data);

  bool worker_started() const;
  std::size_t queued_tasks() const;
  // When the oldest task still waiting was queued (seconds since the
  // epoch, as the task's timestamp); nothing when none waits.
  std::optional<double> oldest_queued() const;

 protected:
  // The driver's table from task name to operation; filled by the derived
  // constructor, before any push_task.
  void add_operation(std::string name, Operation operation);
  void set_vendor_product(Json key);

  // Called once when the driver is being destroyed, on that thread, before
  // the worker is joined: a driver whose tasks can wait long (a pause
  // between screens, a device that does not answer) wakes them here so the
  // destruction does not wait for them.
  virtual void on_stop() {}

 private:
  template <typename D, typename... Args>
  friend std::shared_ptr<D> make_driver(Args&&... args);

  struct Task {
    double timestamp;
    std::string name;
    Json data;
    Done done;              // may be empty
    std::size_t bytes = 0;  // task_bytes(data)
  };

  // The worker's body: takes the oldest task, runs it, records and logs a
  // failure, goes on until stop_worker().
  void run();
  // Lets the task being run finish, drops the rest and joins the worker.
  // Called by make_driver's wrapper before the derived driver is destroyed.
  void stop_worker();

  std::map<std::string, Operation, std::less<>> operations_;  // fixed after construction
  Json vendor_product_ = nullptr;                             // fixed after construction

  mutable Mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Task> queue_ TILLPORT_GUARDED_BY(queue_mutex_);
  bool stopping_ TILLPORT_GUARDED_BY(queue_mutex_) = false;
  // What the tasks queued and the one running count against the budget.
  std::size_t held_bytes_ TILLPORT_GUARDED_BY(queue_mutex_) = 0;
  std::size_t budget_ TILLPORT_GUARDED_BY(queue_mutex_) = kQueueBudget;
  // Refusals since the last warning, and when it was logged.
  std::size_t refused_unlogged_ TILLPORT_GUARDED_BY(queue_mutex_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_warning_
      TILLPORT_GUARDED_BY(queue_mutex_);

  mutable Mutex lock_;  // the start (and the join) of the worker
  std::thread worker_ TILLPORT_GUARDED_BY(lock_);
};

// Makes a ThreadDriver-derived driver D from D's constructor arguments
// (after its Key). The worker is stopped when the last owner lets go,
// before D's own members are destroyed.
template <typename D, typename... Args>
std::shared_ptr<D> make_driver(Args&&... args) {
  static_assert(std::is_base_of_v<ThreadDriver, D>, "make_driver makes ThreadDrivers");
  struct Final final : D {
    explicit Final(ThreadDriver::Key key, Args&&... a) : D(key, std::forward<Args>(a)...) {}
    ~Final() override { this->stop_worker(); }
  };
  return std::make_shared<Final>(ThreadDriver::Key{}, std::forward<Args>(args)...);
}

// A plugin's declaration of the library it needs, for check().
struct PluginMeta {
  std::string name;
  std::string description;
  std::vector<std::string> require_libraries;
  std::vector<std::string> require_debian;
};

// The five-line warning check() logs for a plugin without its library;
// `help_address` is where the installer finds more.
std::string missing_dependency_warning(const PluginMeta& meta, std::string_view help_address);

// Wraps a route handler of a plugin whose library may be absent: with
// `installed` the handler runs unchanged; without, the body is left unread,
// the warning is logged through the application logger and the reply is
// the JSON-RPC result false.
http::Handler check(bool installed, PluginMeta meta, http::Handler handler);

// The answer of a route without a result of its own when push_task()
// refused its task: 503, the device's queue being full.
http::Response queue_full_reply();

}  // namespace tillport::plugins
