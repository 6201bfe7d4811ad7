// Threads on demand, for the HTTP server's event loop and the request
// handlers its threads run.
//
// A task never waits for another: it goes to a thread that has nothing to
// do, or to a new thread started for it. So a handler that blocks (a payment
// waits up to ~15 s for its terminal) delays nobody, and the pool holds as
// many threads as there are tasks running at once, plus the idle ones. A
// thread idle for `idle_time` ends; the most recently idle thread is reused
// first, so under light load the same few threads serve and the others age
// out.
//
// Thread rules: submit() and threads() may be called from any thread,
// tasks included. The destructor must not run on a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace tillport::http {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  explicit HandlerPool(std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  // Waits for the running tasks to finish, then ends every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `task` at once on an idle thread or a new one. Throws
  // std::system_error when no thread can be started (the system's thread
  // limit); the task is then dropped unrun. A task that throws is logged
  // (logger "tillport") and its thread goes on serving.
  void submit(Task task);

  // Threads alive: running a task or idle.
  std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    // Handed over by submit(); empty while idle. Guarded by the pool's
    // mutex_, which the analysis cannot name from here.
    Task task;
  };

  void serve(const std::shared_ptr<Worker>& worker);
  // Joins the threads that have ended.
  void reap() TILLPORT_REQUIRES(mutex_);

  const std::chrono::milliseconds idle_time_;

  // Guards everything below, and each Worker's task.
  mutable Mutex mutex_;
  std::list<std::shared_ptr<Worker>> workers_ TILLPORT_GUARDED_BY(mutex_);  // alive
  // Waiting for a task, most recent last.
  std::vector<std::shared_ptr<Worker>> idle_ TILLPORT_GUARDED_BY(mutex_);
  // Returned from serve(), to be joined.
  std::vector<std::thread> ended_ TILLPORT_GUARDED_BY(mutex_);
  bool stopping_ TILLPORT_GUARDED_BY(mutex_) = false;
  std::condition_variable all_ended_;  // workers_ became empty
};

}  // namespace tillport::http
