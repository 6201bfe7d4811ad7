// The HTTP server's event loops, and the hand-over of a slow handler's
// place in its loop to another thread.
//
// Each EventLoop has its own io_context. The connections given to a loop
// stay on it for their whole life, so that a connection's reads, handler
// and writes cost no hand-over or wake-up between threads. The thread that
// has read a whole request runs its handler there (inside a Handling
// scope). A handler that runs longer than a couple of milliseconds (a
// payment waits up to ~15 s for the terminal) gives its thread's place in
// the loop to another thread of the HandlerPool, so it holds up the other
// connections of its loop for those few milliseconds at most, however long
// it blocks, and any number of handlers may block at once. After its
// handler, a thread that was replaced goes back to the pool.
//
// Threads. quietest() is for one thread at a time (the acceptor's). run()
// blocks its caller; stop() and Handling may be used from any thread.
// Failures: an exception that escapes a completion handler is logged
// (logger "tillport", with its trace) and the loop goes on.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "core/handler_pool.h"

namespace tillport::http {

// A handler running on a loop thread; each thread has its own record.
struct RunningHandler {
  std::chrono::steady_clock::time_point since;
  bool replaced = false;  // another thread took its place in the loop
};

// One event loop. Only while a slow handler's thread is being replaced do
// two threads run it.
struct EventLoop {
  EventLoop();

  // Open connections served here, for choosing the loop of the next one;
  // kept by the connections.
  std::atomic<std::size_t> connections{0};

  // Taken by this loop's threads around each handler, and by the watch and
  // run() now and then: the other loops never contend for it.
  Mutex mutex;
  // Threads in the loop, those running a handler included.
  unsigned threads TILLPORT_GUARDED_BY(mutex) = 0;
  // Of those, the ones running a request's handler.
  unsigned handling TILLPORT_GUARDED_BY(mutex) = 0;
  // The handlers running, one per `handling`.
  std::vector<RunningHandler*> running TILLPORT_GUARDED_BY(mutex);

  // Its queued handlers may still hold connections, which reach what is
  // above as they go: declared after it.
  boost::asio::io_context ioc;
  // Keeps the loop going while no operation is pending, until stop.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      keep_running;
};

class EventLoops {
 public:
  // A handler running longer than this gives its thread's place away.
  static constexpr auto kSlowHandler = std::chrono::milliseconds(2);

  // `count` loops, at least 1. `pool` gives the threads; it must be
  // destroyed before the loops (it waits for the handlers still running,
  // which use them).
  EventLoops(unsigned count, HandlerPool& pool);
  // Loop 0 goes first: its pending accept may hold another loop's executor.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  EventLoop& first() { return *loops_.front(); }
  // The loop with the fewest connections, ties spread in turn.
  EventLoop& quietest();

  // Lets each loop wait for work before run(); once only.
  void keep_running();
  // Runs each loop on a pool thread, and the watch of slow handlers;
  // returns once stop() has come and only threads running a handler are
  // left in the loops (those return to the pool when their handler ends).
  // Throws std::system_error when no thread can be started, the loops
  // stopped. Once only.
  void run();
  // Stops every loop: what is queued there does not run. Does not wait.
  void stop();

  // Around a request's handler, on the thread of `loop` that runs it.
  class Handling {
   public:
    Handling(EventLoops& loops, EventLoop& loop);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    EventLoops& loops_;
    EventLoop& loop_;
  };

 private:
  // A thread's turn in a loop: runs its work until the loop stops, or it
  // has run a slow handler and been replaced.
  void serve(EventLoop& loop);
  void begin_handler(EventLoop& loop);
  void end_handler(EventLoop& loop);
  // Gives the place of a loop thread whose handler runs longer than
  // kSlowHandler to a new thread from the pool.
  void watch_handlers();
  // A loop's thread count fell: run() may be waiting for it.
  void loop_changed();
  bool done() TILLPORT_REQUIRES(run_mutex_);
  void wait_until_done(MutexLock& lock) TILLPORT_REQUIRES(run_mutex_);

  HandlerPool& pool_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  unsigned next_loop_ = 0;  // where the search of quietest() starts

  // run() waits on run_changed_. Taken before a loop's mutex, never while
  // holding one; whoever lowers a loop's thread count notifies after.
  Mutex run_mutex_;
  std::condition_variable run_changed_;

  // Guards watch_stopping_ and the changes of watch_asleep_; taken before a
  // loop's mutex, never while holding one.
  Mutex watch_mutex_;
  std::condition_variable watch_changed_;
  // The watch sleeps while no handler runs: the first to start wakes it.
  // Atomic so that a handler pays no lock to see the watch is awake.
  std::atomic<bool> watch_asleep_{false};
  bool watch_stopping_ TILLPORT_GUARDED_BY(watch_mutex_) = false;
};

}  // namespace tillport::http
