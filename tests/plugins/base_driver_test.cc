/*
 * Tests a driver's status record, the task queue served by its worker thread, and the check()
 * wrapper around plugin handlers. The queue tests share one small driver whose tasks record their
 * data, throw, or block until released. Tests push from their own threads and the tasks run on the
 * worker, so results are read after a bounded wait and under the driver's mutex. Where the queue's
 * content matters, a blocking task is pushed first and the test waits until the worker has taken
 * it; what is pushed next then stays queued until release(). Log output is checked through a
 * capture created before the action that logs.
 */
#include "plugins/base_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "core/logging.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;

// A driver whose tasks record what ran, and one task that fails.
class RecordingDriver : public ThreadDriver {
 public:
  explicit RecordingDriver(Key key) : ThreadDriver(key) {
    // Strings are stored bare and anything else as its JSON text, so a push without data shows up
    // as "null".
    add_operation("note", [this](const Json& data) {
      std::lock_guard lock(mutex_);
      ran_.push_back(data.is_string() ? data.get<std::string>() : data.dump());
      cv_.notify_all();
    });
    // The get<std::string>() itself throws on data that is not a string, so push this task with a
    // string to get the message the test expects.
    add_operation("fail", [](const Json& data) {
      throw Error("printer on fire: " + data.get<std::string>());
    });
    // Waiting releases the mutex, so ran(), wait_for() and release() still work from the test's
    // thread while the worker is held here.
    add_operation("block", [this](const Json&) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return released_; });
    });
  }
  DriverStatus get_status(const Json&) override { return recorded_status(); }

  // Waits until `count` "note" tasks ran; false after a generous bound.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts what "note" has recorded; "block" and "fail" add nothing to ran_, so leave them out
    // of the count.
    return cv_.wait_for(lock, 10s, [&] { return ran_.size() >= count; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  // The flag is never reset: once released, a later "block" task returns at once instead of
  // holding the worker.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void on_stop() override { release(); }  // a failed test may leave the worker blocked

 private:
  std::mutex mutex_;  // guards ran_ and released_
  std::condition_variable cv_;
  std::vector<std::string> ran_;
  bool released_ = false;
};

TEST(DriverStatusTest, StartsDisconnectedWithoutMessages) {
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  EXPECT_EQ(driver.recorded_status(), (DriverStatus{"disconnected", {}}));
  EXPECT_TRUE(driver.get_vendor_product().is_null());
}

// The calls in turn and the record after each, from a fresh driver.
TEST(DriverStatusTest, SetStatusSequence) {
  struct Step {
    std::string status;
    std::optional<std::string> message;
    DriverStatus expected;
  };
  // A message equal to the last one is not added again, but an older one is: A, B, then A gives
  // three entries. A new status clears the list first. An empty message is dropped when it comes
  // with a new status, yet is added under an unchanged one, as the two "error" steps with "" show.
  const std::vector<Step> steps = {
      {"error", "A", {"error", {"A"}}},
      {"error", "A", {"error", {"A"}}},
      {"error", "B", {"error", {"A", "B"}}},
      {"error", "A", {"error", {"A", "B", "A"}}},
      {"error", std::nullopt, {"error", {"A", "B", "A"}}},
      {"connected", std::nullopt, {"connected", {}}},
      {"connected", "", {"connected", {""}}},
      {"error", "", {"error", {}}},
      {"error", "", {"error", {""}}},
      {"disconnected", "gone", {"disconnected", {"gone"}}},
  };
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The record carries over from one step to the next, so inserting or moving a step changes
    // what the later ones must expect.
    driver.set_status(steps[i].status, steps[i].message);
    EXPECT_EQ(driver.recorded_status(), steps[i].expected) << "after step " << i;
  }
}

TEST(ThreadDriverTest, UnknownTaskIsRefusedAndNothingStarts) {
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  try {
    (void)driver.push_task("print_everything", "x");
    FAIL() << "expected an error";
  } catch (const UnknownTaskError& e) {
    EXPECT_STREQ(e.what(), "The method print_everything do not exist for the Driver");
  }
  EXPECT_FALSE(driver.worker_started());
  EXPECT_EQ(driver.queued_tasks(), 0u);
}

TEST(ThreadDriverTest, FirstPushStartsTheWorkerAndTasksRunInOrder) {
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  EXPECT_FALSE(driver.worker_started());
  EXPECT_TRUE(driver.push_task("note", "A"));
  EXPECT_TRUE(driver.worker_started());
  EXPECT_TRUE(driver.push_task("note", "B"));
  EXPECT_TRUE(driver.push_task("note"));
  // Reading ran() without this wait would race with the worker, which may not have reached the
  // last task yet.
  ASSERT_TRUE(driver.wait_for(3));
  EXPECT_EQ(driver.ran(), (std::vector<std::string>{"A", "B", "null"}));
}

TEST(ThreadDriverTest, ConcurrentFirstCallsStartOneWorkerAndLoseNoTask) {
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  constexpr int kThreads = 16;
  // Holds the threads until all 16 have arrived, so that their first pushes compete to start the
  // worker.
  std::barrier start(kThreads);
  {
    // The jthreads join when this block ends, so every push has returned before the wait below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        EXPECT_TRUE(driver.push_task("note", std::to_string(i)));
      });
    }
  }
  ASSERT_TRUE(driver.wait_for(kThreads));
  auto ran = driver.ran();
  // The threads push in no fixed order, so both sides are sorted. They sort as text, "10" before
  // "2", which is harmless as long as both are strings.
  std::sort(ran.begin(), ran.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ran, expected);
}

TEST(ThreadDriverTest, TasksFromTwoThreadsRunInQueueOrder) {
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  EXPECT_TRUE(driver.push_task("block"));  // holds the worker so both tasks wait in the queue
  // An empty queue means the worker has taken "block", since a running task is no longer counted
  // as queued. The poll gives up after 1000 sleeps of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && driver.queued_tasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(driver.queued_tasks(), 0u) << "the worker never took the blocking task";
  // Joining the first thread before the second is created fixes the order of the pushes, though
  // they come from different threads.
  std::jthread([&] { EXPECT_TRUE(driver.push_task("note", "A")); }).join();
  std::jthread([&] { EXPECT_TRUE(driver.push_task("note", "B")); }).join();
  EXPECT_EQ(driver.queued_tasks(), 2u);
  driver.release();
  ASSERT_TRUE(driver.wait_for(2));
  EXPECT_EQ(driver.ran(), (std::vector<std::string>{"A", "B"}));
}

// The queue's byte budget: the tasks waiting and the one running count
// until they have run; a task beyond is refused (false, nothing queued)
// with a warning, one a second at most; room made by the worker is taken
// again.
TEST(ThreadDriverTest, TasksBeyondTheQueueBudgetAreRefused) {
  logging::Capture capture;
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  const std::string text(300, 'x');
  // A task costs the length of its name plus task_bytes() of its data: 4 for "note" and 5 for
  // "block", each on top of the data's share.
  const std::size_t note = std::string("note").size() + ThreadDriver::task_bytes(text);
  const std::size_t block = std::string("block").size() + ThreadDriver::task_bytes(nullptr);
  // Exactly filled by the running "block" and three notes, so a fourth note is over the limit.
  driver.set_queue_budget(block + 3 * note);
  EXPECT_TRUE(driver.push_task("block"));
  for (int i = 0; i < 1000 && driver.queued_tasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(driver.queued_tasks(), 0u) << "the worker never took the blocking task";
  // The running task still counts.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(driver.push_task("note", text)) << i;
  EXPECT_FALSE(driver.push_task("note", text));
  EXPECT_FALSE(driver.push_task("note", Json::array({text})));
  EXPECT_FALSE(driver.push_task("block"));  // even the smallest, once full
  EXPECT_EQ(driver.queued_tasks(), 3u);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == logging::Level::warning) warnings.push_back(record.message);
  }
  // Three pushes were refused in quick succession, and the one warning describes the first of
  // them.
  ASSERT_EQ(warnings.size(), 1u) << "one warning a second";
  EXPECT_EQ(warnings[0], "The task note is refused: the driver's queue holds " +
                             std::to_string(block + 3 * note) + " bytes, and " +
                             std::to_string(note) + " more would pass its budget of " +
                             std::to_string(block + 3 * note) + " bytes");
  driver.release();
  ASSERT_TRUE(driver.wait_for(3));
  for (int i = 0; i < 1000 && driver.queued_tasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  // Whatever ran has given its bytes back.
  for (int attempt = 0; attempt < 1000 && !driver.push_task("note", text); ++attempt) {
    // A note records itself before its task has returned, so wait_for(3) can end while the last
    // note's bytes still count. Retrying covers that gap; the loop stops at the first accepted
    // push, which makes the fourth note.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(driver.wait_for(4));
  // A task larger than the whole budget never fits.
  EXPECT_FALSE(driver.push_task("note", std::string(block + 3 * note, 'y')));
  // 32 shifted left by 20 is 33,554,432 bytes, or 32 MiB.
  EXPECT_EQ(ThreadDriver::kQueueBudget, 32u << 20);
}

// The worker runs the derived driver's operations: it must be stopped
// before the derived members go, whatever the driver's own destructor does.
TEST(ThreadDriverTest, DestroyingADriverStopsItsWorkerBeforeItsMembersGo) {
  // The pointer is kept without a reference beside it, because the test destroys the driver itself
  // while a task is running and others wait.
  auto driver = make_driver<RecordingDriver>();
  EXPECT_TRUE(driver->push_task("block"));
  for (int i = 0; i < 1000 && driver->queued_tasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(driver->queued_tasks(), 0u) << "the worker never took the blocking task";
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(driver->push_task("note", std::to_string(i)));
  // on_stop releases the running task; the queued notes are dropped, never
  // run against members already destroyed.
  driver.reset();
}

TEST(ThreadDriverTest, FailedTaskIsRecordedLoggedAndTheWorkerGoesOn) {
  logging::Capture capture;
  auto driver_ptr = make_driver<RecordingDriver>();
  RecordingDriver& driver = *driver_ptr;
  EXPECT_TRUE(driver.push_task("fail", "paper jam"));
  EXPECT_TRUE(driver.push_task("note", "after"));
  // Tasks run in order, so once "note" has run, the failure before it has been dealt with and its
  // status can be read.
  ASSERT_TRUE(driver.wait_for(1));
  EXPECT_EQ(driver.recorded_status(), (DriverStatus{"error", {"printer on fire: paper jam"}}));

  const std::string rule(60, '-');
  std::string logged;
  for (const auto& record : capture.records()) {
    // Keeps the last matching record; the string stays empty if none was logged, which the
    // assertion below catches.
    if (record.name == "tillport" && record.level == logging::Level::error) logged = record.message;
  }
  ASSERT_FALSE(logged.empty());
  // The text, then the trace between two rules, each on its own line.
  EXPECT_EQ(logged.rfind("printer on fire: paper jam\n" + rule + "\n", 0), 0u) << logged;
  EXPECT_TRUE(logged.ends_with("\n" + rule + "\n")) << logged;
  EXPECT_NE(logged.find("tillport::Error: printer on fire: paper jam\n"), std::string::npos);
}

TEST(CheckTest, InstalledPluginRunsTheHandler) {
  auto handler = check(true, PluginMeta{"POS Display", "", {}, {}},
                       [](const http::Request&) { return http::jsonrpc_reply(42); });
  http::Request request;
  EXPECT_EQ(handler(request).body, R"({"jsonrpc":"2.0","result":42})");
}

TEST(CheckTest, MissingLibraryAnswersFalseAndWarnsEveryTime) {
  logging::Capture capture;
  bool called = false;
  // Wrapping happens once and the calls twice, so two warnings in the capture show that the
  // warning belongs to the call.
  auto handler =
      check(false, PluginMeta{"POS Display", "shows text", {"customer-display"}, {"a", "b"}},
            [&](const http::Request&) {
              called = true;
              return http::jsonrpc_reply(true);
            });
  http::Request request;
  request.method = "POST";
  request.headers = {{"Host", "till.local:8069"}};
  request.body = "{not json";  // left unread
  for (int i = 0; i < 2; ++i) {
    auto response = handler(request);
    // The missing library is told in the JSON result, not by the HTTP status.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","result":false})");
  }
  EXPECT_FALSE(called);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == logging::Level::warning) warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 2u);
  const std::string& w = warnings[0];
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    auto nl = w.find('\n', start);
    // On the last line nl is npos, and substr cuts the huge length down to the end of the text.
    // "a\nb" gives "a", then "b"; a trailing newline would add an empty line and break the count
    // of five.
    lines.push_back(w.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << w;
  EXPECT_EQ(lines[0].rfind("The plugin POS Display can not be loaded as one of its dependency is "
                           "missing. You can install them using ",
                           0),
            0u);
  EXPECT_TRUE(lines[1].ends_with("package are : ['customer-display'] ")) << lines[1];
  EXPECT_EQ(lines[2], "The debian package are : ['a', 'b'] ");
  // The address is built from the request's Host header, set above.
  EXPECT_EQ(lines[3], "More information here : http://till.local:8069/");
  EXPECT_EQ(lines[4], "Return False to the API Call");
}

}  // namespace
}  // namespace tillport::plugins
