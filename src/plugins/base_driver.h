// The driver bases every device plugin builds on.
//
// AbstractDriver keeps the recorded status of a driver (its own record of
// its last failures) and declares the two operations the registry calls on
// every driver. ThreadDriver adds a task queue and one worker thread that
// runs the queued tasks one at a time, so HTTP handlers can queue device
// work by name and answer at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_app.h"

namespace tillport::plugins {

using Json = nlohmann::ordered_json;

// A status word ("connected", "connecting", "disconnected", "error") and
// the lines for people that go with it, oldest first.
struct DriverStatus {
  std::string status;
  std::vector<std::string> messages;

  Json to_json() const;
  bool operator==(const DriverStatus&) const = default;
};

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

 private:
  mutable std::mutex status_mutex_;  // guards status_
  DriverStatus status_{"disconnected", {}};
};

// The error push_task raises for a task name the driver lacks.
class UnknownTaskError : public Error {
 public:
  using Error::Error;
};

class ThreadDriver : public AbstractDriver {
 public:
  // An operation of the driver, run on the worker with the task's data.
  using Operation = std::function<void(const Json& data)>;

  ThreadDriver();
  // Stops the worker after the task it is running; tasks still queued are
  // dropped. A derived driver whose operations use its own members calls
  // stop_worker() first in its own destructor.
  ~ThreadDriver() override;

  Json get_vendor_product() const override;

  // Queues `task` with `data` and returns without waiting. Throws
  // UnknownTaskError ("The method X do not exist for the Driver") when the
  // driver has no operation of that name; then nothing is queued and the
  // worker is not started. Safe from any number of threads.
  void push_task(const std::string& task, Json data = nullptr);

  // Starts the worker unless it runs; concurrent calls start exactly one.
  void lockedstart();

  // Runs one task now, on the calling thread.
  void process_task(const std::string& task, double timestamp, const Json& data);

  bool worker_started() const;
  std::size_t queued_tasks() const;

 protected:
  // The driver's table from task name to operation; filled by the derived
  // constructor, before any push_task.
  void add_operation(std::string name, Operation operation);
  void set_vendor_product(Json key);
  void stop_worker();

 private:
  struct Task {
    double timestamp;
    std::string name;
    Json data;
  };

  // The worker's body: takes the oldest task, runs it, records and logs a
  // failure, goes on until stop_worker().
  void run();

  std::map<std::string, Operation, std::less<>> operations_;  // fixed after construction
  Json vendor_product_ = nullptr;                             // fixed after construction

  mutable std::mutex queue_mutex_;  // guards queue_ and stopping_
  std::condition_variable queue_ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;

  mutable std::mutex lock_;  // guards the start of worker_
  std::thread worker_;
};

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

}  // namespace tillport::plugins
