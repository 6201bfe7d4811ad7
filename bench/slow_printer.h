// A serial printer played on a pseudo-terminal that takes bytes at a
// serial line's pace (10 bits a byte), as the benchmarks need when the
// wire's time is part of what they measure: a pseudo-terminal itself takes
// them as fast as they come, whatever speed is set.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/pty.h"

namespace tillport::bench {

class SlowPrinter {
 public:
  SlowPrinter(test::Pty& pty, int baud) : pty_(pty), bytes_per_ms_(baud / 10 / 1000.0) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPrinter() {
    stop_ = true;
    thread_.join();
  }
  SlowPrinter(const SlowPrinter&) = delete;
  SlowPrinter& operator=(const SlowPrinter&) = delete;

  // Bytes taken so far.
  std::size_t taken() const { return taken_.load(); }

 private:
  // A line's pace from its first byte on: the time the printer stood idle
  // earns it no burst afterwards (at most one chunk's worth).
  void run() {
    auto last = std::chrono::steady_clock::now();
    double credit = 0;  // bytes the line could have carried since
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      credit = std::min(
          credit + std::chrono::duration<double, std::milli>(now - last).count() * bytes_per_ms_,
          static_cast<double>(kChunk));
      last = now;
      if (credit >= kChunk) {
        const std::size_t got = pty_.read_exact(kChunk, std::chrono::milliseconds(20)).size();
        taken_ += got;
        credit -= static_cast<double>(got);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  static constexpr std::size_t kChunk = 64;

  test::Pty& pty_;
  const double bytes_per_ms_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tillport::bench
