#include "core/http_server_loops.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "core/logging.h"

namespace tillport::http {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

logging::Logger& app_log() { return logging::get_logger("tillport"); }

// The check of running handlers comes every kWatchPeriod while handlers
// run, and stops after kWatchQuiet without any.
constexpr auto kWatchPeriod = std::chrono::milliseconds(2);
constexpr auto kWatchQuiet = std::chrono::milliseconds(100);

// The handler that runs on this thread, and whether the thread is to leave
// its loop once back in serve() (end_handler() says so).
thread_local RunningHandler t_running;
thread_local bool t_leave_loop = false;

}  // namespace

// The loop's descriptors (its event queue, wake-up and timer) open with its
// first I/O object, which brings up its reactor for the loop's life: one
// now, so that the count holds still once the server serves.
EventLoop::EventLoop() { net::steady_timer{ioc}; }

EventLoops::EventLoops(unsigned count, HandlerPool& pool) : pool_(pool) {
  for (unsigned i = 0; i < std::max(1u, count); ++i)
    loops_.push_back(std::make_unique<EventLoop>());
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop.reset();
}

EventLoop& EventLoops::quietest() {
  const std::size_t count = loops_.size();
  std::size_t best = next_loop_ % count;
  std::size_t fewest = loops_[best]->connections.load(std::memory_order_relaxed);
  for (std::size_t step = 1; step < count && fewest > 0; ++step) {
    const std::size_t i = (next_loop_ + step) % count;
    const std::size_t open = loops_[i]->connections.load(std::memory_order_relaxed);
    if (open < fewest) {
      best = i;
      fewest = open;
    }
  }
  next_loop_ = static_cast<unsigned>((best + 1) % count);
  return *loops_[best];
}

void EventLoops::keep_running() {
  for (const auto& loop : loops_) loop->keep_running.emplace(loop->ioc.get_executor());
}

void EventLoops::run() {
  std::jthread watch;  // joined after the lock below is released
  try {
    for (const auto& loop : loops_) {
      {
        MutexLock loop_lock(loop->mutex);
        ++loop->threads;  // before the thread may count itself out
      }
      try {
        pool_.submit([this, &served = *loop] { serve(served); });
      } catch (...) {
        MutexLock loop_lock(loop->mutex);
        --loop->threads;
        throw;
      }
    }
    watch = std::jthread([this] { watch_handlers(); });
  } catch (...) {
    stop();
    MutexLock lock(run_mutex_);
    wait_until_done(lock);
    throw;
  }
  // Until the loops stop; handlers still running are the pool's.
  MutexLock lock(run_mutex_);
  wait_until_done(lock);
}

void EventLoops::stop() {
  for (const auto& loop : loops_) loop->ioc.stop();
  // A loop whose one thread runs a handler has nobody to say it stopped.
  loop_changed();
}

void EventLoops::serve(EventLoop& loop) {
  while (true) {
    std::size_t ran = 0;
    try {
      ran = loop.ioc.run_one();
    } catch (const std::exception& e) {
      // A connection's own failure; the others go on.
      app_log().error("connection failed: " + describe_trace(e));
      ran = 1;
    }
    if (std::exchange(t_leave_loop, false)) return;  // counted out by end_handler()
    if (ran == 0) {                                  // stopped
      {
        MutexLock lock(loop.mutex);
        --loop.threads;
      }
      return loop_changed();
    }
  }
}

EventLoops::Handling::Handling(EventLoops& loops, EventLoop& loop) : loops_(loops), loop_(loop) {
  loops_.begin_handler(loop_);
}

EventLoops::Handling::~Handling() { loops_.end_handler(loop_); }

// The loop's own lock only: uncontended but for the watch's rounds.
void EventLoops::begin_handler(EventLoop& loop) {
  {
    MutexLock lock(loop.mutex);
    // Another handler in the same turn of the loop, after one that counted
    // this thread out: it counts back in, and end_handler() decides again.
    if (std::exchange(t_leave_loop, false)) ++loop.threads;
    ++loop.handling;
    t_running = RunningHandler{Clock::now()};
    loop.running.push_back(&t_running);
  }
  // After the handler is listed: a watch going to sleep either sees it
  // listed or has already said it sleeps.
  if (watch_asleep_.load()) {
    MutexLock lock(watch_mutex_);
    watch_asleep_ = false;
    watch_changed_.notify_one();
  }
}

void EventLoops::end_handler(EventLoop& loop) {
  {
    MutexLock lock(loop.mutex);
    --loop.handling;
    *std::find(loop.running.begin(), loop.running.end(), &t_running) = loop.running.back();
    loop.running.pop_back();
    // run() waits for threads to come down to handling: that needs a loop
    // thread to leave, and each one that leaves says so.
    if (loop.threads - loop.handling <= 1) return;
    --loop.threads;
    t_leave_loop = true;
  }
  loop_changed();
}

void EventLoops::watch_handlers() {
  MutexLock lock(watch_mutex_);
  auto quiet_since = Clock::now();
  std::vector<EventLoop*> slow;
  while (!watch_stopping_) {
    const auto period_end = Clock::now() + kWatchPeriod;
    while (!watch_stopping_) {
      if (!lock.wait_until(watch_changed_, period_end)) break;
    }
    const auto now = Clock::now();
    bool busy = false;
    for (const auto& loop : loops_) {
      MutexLock loop_lock(loop->mutex);
      if (!loop->running.empty()) busy = true;
      for (RunningHandler* handler : loop->running) {
        if (!handler->replaced && now - handler->since >= kSlowHandler) {
          handler->replaced = true;
          ++loop->threads;
          slow.push_back(loop.get());
        }
      }
    }
    if (!slow.empty()) {
      lock.unlock();
      for (EventLoop* loop : slow) {
        try {
          pool_.submit([this, loop] { serve(*loop); });
        } catch (const std::system_error& e) {
          // The other threads go on; the handler's thread stays in its
          // loop when it is done.
          app_log().error(std::string("cannot start a thread for the connections: ") + e.what());
          MutexLock loop_lock(loop->mutex);
          --loop->threads;
        }
      }
      slow.clear();
      lock.lock();
    }
    if (busy) quiet_since = now;
    if (now - quiet_since < kWatchQuiet) continue;
    // Quiet for a while: sleep until a handler starts. Said before looking
    // again, so that a handler listed after the look sees it and wakes it.
    watch_asleep_ = true;
    bool idle = true;
    for (const auto& loop : loops_) {
      MutexLock loop_lock(loop->mutex);
      if (!loop->running.empty()) idle = false;
    }
    if (!idle) watch_asleep_ = false;
    while (watch_asleep_ && !watch_stopping_) lock.wait(watch_changed_);
    quiet_since = Clock::now();
  }
}

void EventLoops::loop_changed() {
  MutexLock lock(run_mutex_);
  run_changed_.notify_all();
}

bool EventLoops::done() {
  for (const auto& loop : loops_) {
    if (!loop->ioc.stopped()) return false;
    MutexLock lock(loop->mutex);
    if (loop->threads != loop->handling) return false;
  }
  return true;
}

void EventLoops::wait_until_done(MutexLock& lock) {
  while (!done()) lock.wait(run_changed_);
  MutexLock watch_lock(watch_mutex_);
  watch_stopping_ = true;
  watch_changed_.notify_all();
}

}  // namespace tillport::http
