/*
 * Checks a HandlerPool through submit(), threads() and its destructor. The tasks report through
 * atomics that the test thread polls with eventually(), and latches make tasks depend on each
 * other so that they finish only when they run side by side.
 */
#include "core/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace tillport::http {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(HandlerPool, ATaskThatBlocksDelaysNoOther) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  HandlerPool pool;
  pool.submit([released] { released.wait(); });
  // These wait for each other: they only finish if all run at once.
  constexpr int kTasks = 32;
  std::latch together(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      together.arrive_and_wait();
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] { return done == kTasks; }));
  // The first task still blocks its own thread, so the count is 32 + 1 = 33.
  EXPECT_EQ(pool.threads(), std::size_t(kTasks) + 1);
  // Needed before the pool goes out of scope, as its destructor waits for running tasks.
  release.set_value();
}

TEST(HandlerPool, IdleThreadsEndAndComeBackOnDemand) {
  HandlerPool pool(100ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::latch together(4);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      pool.submit([&] {
        together.arrive_and_wait();
        ++done;
      });
    }
    EXPECT_TRUE(eventually([&] { return done == 4; }));
    // Once no thread is left, no task can touch this round's latch and counter, and the next round
    // starts from zero threads.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  }
}

TEST(HandlerPool, AFailingTaskLeavesThePoolServing) {
  HandlerPool pool;
  std::atomic<int> done{0};
  pool.submit([] { throw std::runtime_error("handler failed"); });
  // An int is no std::exception, so a handler for that type alone would miss it.
  pool.submit([] { throw 42; });
  pool.submit([&] { ++done; });
  EXPECT_TRUE(eventually([&] { return done == 1; }));
}

TEST(HandlerPool, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  {
    HandlerPool pool;
    pool.submit([&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    // Without this wait the pool might be destroyed before the task had begun.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tillport::http
