#include "core/handler_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/logging.h"

namespace tillport::http {

HandlerPool::HandlerPool(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (const auto& worker : workers_) worker->wake.notify_one();
  all_ended_.wait(lock, [this] { return workers_.empty(); });
  reap();
}

void HandlerPool::reap() {
  for (std::thread& thread : ended_) thread.join();
  ended_.clear();
}

void HandlerPool::submit(Task task) {
  std::unique_lock lock(mutex_);
  reap();
  if (!idle_.empty()) {
    std::shared_ptr<Worker> worker = std::move(idle_.back());
    idle_.pop_back();
    worker->task = std::move(task);
    lock.unlock();
    worker->wake.notify_one();
    return;
  }
  auto worker = std::make_shared<Worker>();
  worker->task = std::move(task);
  // The new thread first takes the mutex, so it sees `thread` assigned.
  worker->thread = std::thread([this, worker] { serve(worker); });
  workers_.push_back(std::move(worker));
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void HandlerPool::serve(const std::shared_ptr<Worker>& worker) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!worker->task) {
      if (stopping_) break;
      idle_.push_back(worker);
      worker->wake.wait_for(lock, idle_time_, [&] { return worker->task || stopping_; });
      if (!worker->task) {
        // Idle too long, or the pool is going: submit() must not pick it.
        idle_.erase(std::find(idle_.begin(), idle_.end(), worker));
        break;
      }
    }
    Task task = std::exchange(worker->task, nullptr);
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      logging::get_logger("tillport").error(std::string("request task failed: ") + e.what());
    } catch (...) {
      logging::get_logger("tillport").error("request task failed");
    }
    task = nullptr;  // what it holds goes before the next task, outside the lock
    lock.lock();
  }
  ended_.push_back(std::move(worker->thread));
  workers_.remove(worker);
  if (workers_.empty()) all_ended_.notify_all();
}

}  // namespace tillport::http
