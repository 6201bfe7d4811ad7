#include "plugins/base_driver.h"

#include <chrono>

#include "base/metrics.h"
#include "core/logging.h"
#include "device/ports.h"

namespace tillport::plugins {

namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const std::string kRule(60, '-');

// Tasks, by driver, task name and outcome ("done" or "failed" once run,
// "refused" by a full queue): for a printer, its jobs by kind.
void count_task(const std::string& driver, const std::string& task, const char* outcome) {
  static metrics::Registry& registry = []() -> metrics::Registry& {
    auto& r = metrics::global();
    r.describe("tillport_driver_tasks_total", metrics::Type::counter,
               "Tasks a driver's worker ran or its full queue refused (for a printer: its "
               "jobs), by driver, task and outcome.");
    return r;
  }();
  registry.count("tillport_driver_tasks_total",
                 {{"driver", driver}, {"task", task}, {"outcome", outcome}});
}

}  // namespace

DriverStatus AbstractDriver::recorded_status() const {
  MutexLock lock(status_mutex_);
  return status_;
}

void AbstractDriver::set_status(const std::string& status,
                                const std::optional<std::string>& message) {
  MutexLock lock(status_mutex_);
  if (status == status_.status) {
    if (message && (status_.messages.empty() || status_.messages.back() != *message)) {
      status_.messages.push_back(*message);
    }
    return;
  }
  status_.status = status;
  status_changes_.fetch_add(1, std::memory_order_relaxed);
  status_.messages.clear();
  if (message && !message->empty()) status_.messages.push_back(*message);
}

ThreadDriver::ThreadDriver(Key) {}

// make_driver's wrapper has stopped the worker; stopping again is harmless
// and keeps a worker from outliving its queue whatever happens.
ThreadDriver::~ThreadDriver() { stop_worker(); }

Json ThreadDriver::get_vendor_product() const { return vendor_product_; }

void ThreadDriver::add_operation(std::string name, Operation operation) {
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

void ThreadDriver::set_vendor_product(Json key) { vendor_product_ = std::move(key); }

std::size_t ThreadDriver::task_bytes(const Json& data) {
  constexpr std::size_t kValue = 16;
  switch (data.type()) {
    case Json::value_t::string:
      return kValue + data.get_ref<const std::string&>().size();
    case Json::value_t::array: {
      std::size_t bytes = kValue;
      for (const Json& element : data) bytes += task_bytes(element);
      return bytes;
    }
    case Json::value_t::object: {
      std::size_t bytes = kValue;
      for (const auto& [key, value] : data.items()) bytes += key.size() + task_bytes(value);
      return bytes;
    }
    case Json::value_t::binary:
      return kValue + data.get_binary().size();
    default:
      return kValue;
  }
}

void ThreadDriver::set_queue_budget(std::size_t bytes) {
  MutexLock lock(queue_mutex_);
  budget_ = bytes;
}

bool ThreadDriver::push_task(const std::string& task, Json data) {
  return push_task(task, std::move(data), Done());
}

bool ThreadDriver::push_task(const std::string& task, Json data, Done done) {
  return push_task(task, std::move(data), std::move(done), 0);
}

bool ThreadDriver::push_task(const std::string& task, Json data, Done done,
                             std::size_t held_bytes) {
  if (operations_.find(task) == operations_.end()) {
    throw UnknownTaskError("The method " + task + " do not exist for the Driver");
  }
  const std::size_t bytes = task.size() + task_bytes(data) + held_bytes;
  bool taken = false;
  std::string warning;
  {
    MutexLock lock(queue_mutex_);
    taken = bytes <= budget_ && held_bytes_ <= budget_ - bytes;
    if (taken) {
      held_bytes_ += bytes;
      queue_.push_back(Task{wall_clock_seconds(), task, std::move(data), std::move(done), bytes});
    } else {
      // One warning a second at most: a flood of refusals must not flood
      // the log instead.
      ++refused_unlogged_;
      const auto now = std::chrono::steady_clock::now();
      if (!last_refusal_warning_ || now - *last_refusal_warning_ >= std::chrono::seconds(1)) {
        last_refusal_warning_ = now;
        warning = "The task " + task + " is refused: the driver's queue holds " +
                  std::to_string(held_bytes_) + " bytes, and " + std::to_string(bytes) +
                  " more would pass its budget of " + std::to_string(budget_) + " bytes";
        if (refused_unlogged_ > 1) {
          warning += " (" + std::to_string(refused_unlogged_ - 1) +
                     " more refused since the last warning)";
        }
        refused_unlogged_ = 0;
      }
    }
  }
  if (!taken) {
    if (!warning.empty()) logging::get_logger("tillport").warning(warning);
    count_task(registry_key(), task, "refused");
    return false;
  }
  lockedstart();
  queue_ready_.notify_one();
  return true;
}

void ThreadDriver::lockedstart() {
  MutexLock lock(lock_);
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
  }
}

bool ThreadDriver::worker_started() const {
  MutexLock lock(lock_);
  return worker_.joinable();
}

std::size_t ThreadDriver::queued_tasks() const {
  MutexLock lock(queue_mutex_);
  return queue_.size();
}

void ThreadDriver::process_task(const std::string& task, double /*timestamp*/, const Json& data) {
  auto it = operations_.find(task);
  if (it == operations_.end()) {
    throw UnknownTaskError("The method " + task + " do not exist for the Driver");
  }
  it->second(data);
}

std::optional<double> ThreadDriver::oldest_queued() const {
  MutexLock lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front().timestamp;
}

void ThreadDriver::run() {
  for (;;) {
    Task task;
    {
      MutexLock lock(queue_mutex_);
      while (!stopping_ && queue_.empty()) lock.wait(queue_ready_);
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    const char* outcome = "failed";
    std::exception_ptr failure;
    try {
      process_task(task.name, task.timestamp, task.data);
      outcome = "done";
    } catch (const std::exception& e) {
      failure = std::current_exception();
      set_status("error", std::string(e.what()));
      logging::get_logger("tillport")
          .error(std::string(e.what()) + "\n" + kRule + "\n" + describe_trace(e) + kRule + "\n");
    } catch (...) {
      failure = std::current_exception();
      set_status("error", std::string("unknown error"));
      logging::get_logger("tillport").error("unknown error\n" + kRule + "\n" + kRule + "\n");
    }
    // The task's bytes count until it has run (its data is held meanwhile),
    // and are free again before its caller hears of it.
    {
      MutexLock lock(queue_mutex_);
      held_bytes_ -= task.bytes;
    }
    count_task(registry_key(), task.name, outcome);
    if (task.done) task.done(failure);
  }
}

void ThreadDriver::stop_worker() {
  {
    MutexLock lock(queue_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  queue_ready_.notify_all();
  on_stop();
  MutexLock lock(lock_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

http::Response queue_full_reply() {
  http::Response response =
      http::text_response(503, "Service Unavailable: the device's queue is full; try again later");
  response.headers.emplace_back("Retry-After", "5");
  return response;
}

std::string missing_dependency_warning(const PluginMeta& meta, std::string_view help_address) {
  return "The plugin " + meta.name +
         " can not be loaded as one of its dependency is missing. You can install them using "
         "the library packages or the Debian packages listed below.\n"
         "The library package are : " +
         device::quoted_list(meta.require_libraries) + " \n" +
         "The debian package are : " + device::quoted_list(meta.require_debian) + " \n" +
         "More information here : " + std::string(help_address) + "\n" +
         "Return False to the API Call";
}

http::Handler check(bool installed, PluginMeta meta, http::Handler handler) {
  if (installed) return handler;
  return [meta = std::move(meta)](const http::Request& request) {
    // The status page of this very service is where the installer sees
    // what is missing; the Host header is how the client reaches it.
    std::string_view host = request.header("Host");
    std::string help = host.empty() ? std::string("/") : "http://" + std::string(host) + "/";
    logging::get_logger("tillport").warning(missing_dependency_warning(meta, help));
    return http::jsonrpc_reply(false);
  };
}

}  // namespace tillport::plugins
