// A Toledo scale played on the master side of a pseudo-terminal: every
// weight request "W" the port under test sends is answered with the bytes
// set by answer() (nothing while they are empty: a silent scale), or with
// the next bytes queued by queue_answers(). Requests are counted and
// time-stamped, so tests can measure the polling cadence.
//
// Used by the scale tests and the scale benchmark. Header-only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pty.h"

namespace tillport::test {

// STX, the answer, CR.
inline std::string toledo_frame(std::string_view answer) {
  std::string frame = "\x02";
  frame += answer;
  frame += '\r';
  return frame;
}

class ToledoSimulator {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts answering at once, with `answer` for every request.
  explicit ToledoSimulator(Pty& pty, std::string answer = toledo_frame("0"))
      : answer_(std::move(answer)),
        simulator_(std::make_unique<PtySimulator>(
            pty, [this](std::string_view chunk) { return respond(chunk); })) {}

  ~ToledoSimulator() { stop(); }
  ToledoSimulator(const ToledoSimulator&) = delete;
  ToledoSimulator& operator=(const ToledoSimulator&) = delete;

  // The bytes sent for each later request; "" makes the scale silent.
  void answer(std::string bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
  }

  // Bytes for the next requests, one entry each, before answer()'s bytes
  // take over again.
  void queue_answers(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) queued_.push_back(std::move(a));
  }

  // Cycles through `answers`, one per request, for ever.
  void cycle(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    cycle_ = std::move(answers);
    next_in_cycle_ = 0;
  }

  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }

  // When each request arrived.
  std::vector<Clock::time_point> request_times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

  // Bytes other than "W" the port sent (a well-behaved driver sends none).
  std::string stray_bytes() const {
    std::lock_guard lock(mutex_);
    return stray_;
  }

  // Waits until `n` requests have arrived in all; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return simulator_->wait_until(
        [n](std::string_view received) {
          std::size_t count = 0;
          for (char c : received) count += c == 'W';
          return count >= n;
        },
        timeout);
  }

  // Stops answering and joins the simulator's thread; idempotent. Call it
  // before the Pty goes away.
  void stop() { simulator_->stop(); }

 private:
  std::string respond(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    std::string reply;
    for (char c : chunk) {
      if (c != 'W') {
        stray_ += c;
        continue;
      }
      times_.push_back(Clock::now());
      if (!queued_.empty()) {
        reply += queued_.front();
        queued_.pop_front();
      } else if (!cycle_.empty()) {
        reply += cycle_[next_in_cycle_];
        next_in_cycle_ = (next_in_cycle_ + 1) % cycle_.size();
      } else {
        reply += answer_;
      }
    }
    return reply;
  }

  mutable std::mutex mutex_;  // guards everything below, up to simulator_
  std::string answer_;
  std::deque<std::string> queued_;
  std::vector<std::string> cycle_;
  std::size_t next_in_cycle_ = 0;
  std::vector<Clock::time_point> times_;
  std::string stray_;

  std::unique_ptr<PtySimulator> simulator_;  // last: its thread uses the members above
};

}  // namespace tillport::test
