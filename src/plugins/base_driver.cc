#include "plugins/base_driver.h"

#include <chrono>

#include "core/logging.h"
#include "device/ports.h"

namespace tillport::plugins {

namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const std::string kRule(60, '-');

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

void ThreadDriver::push_task(const std::string& task, Json data) {
  if (operations_.find(task) == operations_.end()) {
    throw UnknownTaskError("The method " + task + " do not exist for the Driver");
  }
  lockedstart();
  {
    MutexLock lock(queue_mutex_);
    queue_.push_back(Task{wall_clock_seconds(), task, std::move(data)});
  }
  queue_ready_.notify_one();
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
    try {
      process_task(task.name, task.timestamp, task.data);
    } catch (const std::exception& e) {
      set_status("error", std::string(e.what()));
      logging::get_logger("tillport")
          .error(std::string(e.what()) + "\n" + kRule + "\n" + describe_trace(e) + kRule + "\n");
    } catch (...) {
      set_status("error", std::string("unknown error"));
      logging::get_logger("tillport").error("unknown error\n" + kRule + "\n" + kRule + "\n");
    }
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
