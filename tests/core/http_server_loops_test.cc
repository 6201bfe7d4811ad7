// The event loops on their own: a slow handler gives its thread's place in
// its loop away, and run() ends without waiting for a handler that blocks.
#include "core/http_server_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace tillport::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Loops served by a thread of the test, stopped and joined at the end; the
// pool goes first, waiting for the handlers that still run.
class Running {
 public:
  explicit Running(unsigned count) : loops(count, pool) {
    loops.keep_running();
    runner_ = std::thread([this] { loops.run(); });
  }
  ~Running() { stop(); }
  void stop() {
    loops.stop();
    if (runner_.joinable()) runner_.join();
  }

  EventLoops loops;
  HandlerPool pool;

 private:
  std::thread runner_;
};

// Posts `work` to `loop` as a request's handler.
template <class Work>
void post_handler(EventLoops& loops, EventLoop& loop, Work work) {
  net::post(loop.ioc, [&loops, &loop, work] {
    const EventLoops::Handling handling(loops, loop);
    work();
  });
}

// One loop: the second handler, queued behind one that waits for it, runs
// only if the first's thread gave its place to another.
TEST(EventLoops, ASlowHandlerGivesItsPlaceAway) {
  Running running(1);
  EventLoop& loop = running.loops.first();
  std::promise<void> second_ran;
  std::future<void> second = second_ran.get_future();
  std::promise<bool> first_saw;
  post_handler(running.loops, loop,
               [&] { first_saw.set_value(second.wait_for(10s) == std::future_status::ready); });
  post_handler(running.loops, loop, [&] { second_ran.set_value(); });
  EXPECT_TRUE(first_saw.get_future().get());
  // Quick work after it still runs on the loop.
  std::promise<void> later;
  net::post(loop.ioc, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
}

// Handlers shorter than the hand-over's threshold start no thread: the
// loop's own thread runs them all. Generous: a handler descheduled on a
// loaded machine may be handed over now and then.
TEST(EventLoops, QuickHandlersStayOnTheirThread) {
  Running running(1);
  EventLoop& loop = running.loops.first();
  std::atomic<int> done{0};
  constexpr int kHandlers = 2000;
  for (int i = 0; i < kHandlers; ++i) post_handler(running.loops, loop, [&] { ++done; });
  std::promise<void> drained;
  net::post(loop.ioc, [&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done, kHandlers);
  EXPECT_LT(running.pool.threads(), 10u);
}

// stop(): run() returns while a handler still blocks, every loop stopped;
// the handler finishes on its own thread after.
TEST(EventLoops, RunReturnsWithoutTheHandlersThatBlock) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    Running running(2);
    std::promise<void> started;
    EventLoop& loop = running.loops.quietest();
    post_handler(running.loops, loop, [&, released] {
      started.set_value();
      released.wait();
      finished = true;
    });
    started.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    running.stop();  // joins run()
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(finished);
    release.set_value();
  }  // the pool waits for the handler before the loops go
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tillport::http
