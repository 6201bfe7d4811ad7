// A sink that tells other threads whether the device is taking data.
//
// It forwards every write to its target in pieces of at most kPiece bytes
// and keeps, readable from any thread without a lock, since when the piece
// under way has been waiting. A status query can then tell a printer that
// takes data slowly (each piece goes through in a fraction of a second, at
// any usual line speed) from one that takes none (a piece waits on), while
// the job holds the device and without touching it.
//
// Threads: write() from one thread at a time (the job's); stalled_for()
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "escpos/sink.h"

namespace tillport::escpos {

class ProgressSink final : public Sink {
 public:
  // 256 bytes take about a quarter of a second at 9600 baud.
  static constexpr std::size_t kPiece = 256;

  // `target` must outlive the sink.
  explicit ProgressSink(Sink& target) : target_(target) {}
  ProgressSink(const ProgressSink&) = delete;
  ProgressSink& operator=(const ProgressSink&) = delete;

  // Writes `bytes` to the target piece by piece. The target's failure
  // propagates; the pieces before it stay written.
  void write(std::string_view bytes) override;

  // How long the piece being written has waited for the target to take it;
  // zero when no write is under way.
  std::chrono::steady_clock::duration stalled_for() const;

  // Bytes the target has taken so far, in all.
  std::uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }

 private:
  Sink& target_;
  // steady_clock ticks when the piece under way started; 0 when none is.
  std::atomic<std::chrono::steady_clock::rep> piece_started_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
};

}  // namespace tillport::escpos
