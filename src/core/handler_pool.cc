#include "core/handler_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/logging.h"

namespace tillport::http {

HandlerPool::HandlerPool(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

HandlerPool::~HandlerPool() {
  MutexLock lock(mutex_);
  stopping_ = true;
  for (const auto& worker : workers_) worker->wake.notify_one();
  while (!workers_.empty()) lock.wait(all_ended_);
  reap();
}

void HandlerPool::reap() {
  for (std::thread& thread : ended_) thread.join();
  ended_.clear();
}

void HandlerPool::submit(Task task) {
  MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  return workers_.size();
}

void HandlerPool::serve(const std::shared_ptr<Worker>& worker) {
  MutexLock lock(mutex_);
  while (true) {
    if (!worker->task) {
      if (stopping_) break;
      idle_.push_back(worker);
      const auto idle_until = std::chrono::steady_clock::now() + idle_time_;
      while (!worker->task && !stopping_) {
        if (!lock.wait_until(worker->wake, idle_until)) break;
      }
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
