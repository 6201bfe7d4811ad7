#include "escpos/progress_sink.h"

#include <algorithm>

namespace tillport::escpos {

namespace {

std::chrono::steady_clock::rep now_ticks() {
  // Never 0, which stands for "no piece under way".
  return std::max<std::chrono::steady_clock::rep>(
      1, std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

void ProgressSink::write(std::string_view bytes) {
  struct Idle {
    std::atomic<std::chrono::steady_clock::rep>& started;
    ~Idle() { started.store(0, std::memory_order_relaxed); }
  } idle{piece_started_};
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kPiece);
    piece_started_.store(now_ticks(), std::memory_order_relaxed);
    target_.write(piece);
    bytes_written_.fetch_add(piece.size(), std::memory_order_relaxed);
    bytes.remove_prefix(piece.size());
  }
}

std::chrono::steady_clock::duration ProgressSink::stalled_for() const {
  const auto started = piece_started_.load(std::memory_order_relaxed);
  if (started == 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::steady_clock::duration(now_ticks() - started);
}

}  // namespace tillport::escpos
