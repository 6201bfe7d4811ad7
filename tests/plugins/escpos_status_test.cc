// The receipt printer's status while a job holds the printer, against a
// connection the test holds at the step it is looking at: an open that
// has not ended, and a job whose open failed and which has not yet come to
// grief on its first write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "escpos/connection.h"
#include "plugins/escpos_driver.h"
#include "support/on_exit.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;

// A connection that stops at the open, or at the first write, until the
// test lets it go, and whose open may fail.
class HeldConnection final : public escpos::Connection {
 public:
  struct Script {
    bool hold_open = false;
    bool refuse_open = false;
  };
  explicit HeldConnection(Script script) : script_(script) {}

  void open() override {
    std::unique_lock lock(mutex_);
    reached_open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || !script_.hold_open; });
    if (script_.refuse_open) throw escpos::ConnectionError("the test printer is not there");
    open_ = true;
  }
  void close() noexcept override {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::string describe() const override { return "test printer"; }
  void write(std::string_view) override {
    std::unique_lock lock(mutex_);
    reached_write_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    if (!open_) throw escpos::ConnectionError("the test printer is not open");
  }
  escpos::ConnectionStatus query_status() override { return {"connected", {}}; }

  // Waits until the job is at the open (or the write); false after 10 s.
  bool wait_at_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reached_open_; });
  }
  bool wait_at_write() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reached_write_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  const Script script_;
  mutable std::mutex mutex_;  // guards the flags below
  std::condition_variable changed_;
  bool reached_open_ = false;
  bool reached_write_ = false;
  bool released_ = false;
  bool open_ = false;
};

struct HeldCase {
  const char* name;
  HeldConnection::Script script;
  bool at_write;  // held at the first write, else at the open
  DriverStatus expected;
};

TEST(EscposStatusWhileAJobRuns, AnswersFromWhatTheJobKnows) {
  const HeldCase cases[] = {
      {"open not yet ended", {.hold_open = true}, false, {"connecting", {ESCPOSDriver::kOpening}}},
      {"open failed, job not yet failed", {.refuse_open = true}, true, {"disconnected", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<HeldConnection>(c.script);
    HeldConnection& connection = *owned;
    auto driver = make_driver<ESCPOSDriver>(std::move(owned), ESCPOSDriver::Environment{});
    std::thread job([&] {
      try {
        driver->receipt("<receipt><p>Held</p></receipt>");
      } catch (const std::exception&) {
        // the job's own failure, recorded by the worker in the service
      }
    });
    const test_support::OnExit finish([&] {
      connection.release();
      job.join();
    });
    ASSERT_TRUE(c.at_write ? connection.wait_at_write() : connection.wait_at_open());
    EXPECT_EQ(driver->get_status(Json::object()), c.expected);
  }
}

}  // namespace
}  // namespace tillport::plugins
