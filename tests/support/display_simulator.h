// A customer display played on a pseudo-terminal, for tests and
// benchmarks of the display library and plugin.
//
//   test::Pty pty;
//   test::DisplaySimulator display(pty);        // silent: answers nothing
//   ... code under test opens pty.slave_path() and shows AB / CD ...
//   display.wait_for_screen({"AB", "CD"});
//   EXPECT_EQ(display.received(), "\x1f\x43\x00\x0c" "AB" ...);
//
// The simulator keeps every byte it received and reads the display
// commands in them (decode_screen), so a test can ask both for the exact
// stream and for what a customer would see. With Answer::one_byte_per_write
// it sends one byte back for every chunk it receives, as a display that
// answers each write; a writer that waits for that byte before its next
// write gets one answer per write.
//
// Threads: the simulator answers on a thread of its own (PtySimulator);
// every member may be called from the test's thread meanwhile. While it
// runs, the test must not read the Pty's master itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/pty.h"

namespace tillport::test {

// What a display shows after `bytes`, the rows top first, each as written
// (no filling to a width); empty rows at the bottom left out. Commands: 0C
// clears and homes the cursor; 1F 24 col row moves it (1-based); 0A moves
// down a row; 0D goes to column 1; 1F 43 n (cursor mode) and 1F 01
// (overwrite mode) change nothing visible. Any other byte below 0x20 and
// any other 1F command is shown as "<XX>" so that a test sees it. A
// command cut off at the end of `bytes` is ignored.
struct Screen {
  std::vector<std::string> rows;
  int clears = 0;  // 0C bytes seen
  bool operator==(const Screen&) const = default;
};
Screen decode_screen(std::string_view bytes);

class DisplaySimulator {
 public:
  enum class Answer { silent, one_byte_per_write };
  // The byte sent back for each write.
  static constexpr char kAnswerByte = '\x06';

  explicit DisplaySimulator(Pty& pty, Answer answer = Answer::silent);
  DisplaySimulator(const DisplaySimulator&) = delete;
  DisplaySimulator& operator=(const DisplaySimulator&) = delete;

  // Stops the simulator's thread; idempotent.
  void stop() { simulator_.stop(); }

  std::string received() const { return simulator_.received(); }
  Screen screen() const { return decode_screen(received()); }
  // Chunks answered so far.
  int answers() const;

  // Waits until at least `n` bytes have arrived; false after the time-out.
  bool wait_for_bytes(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the screen shows `rows` after its `clears`-th clear at
  // least; false after the time-out.
  bool wait_for_screen(const std::vector<std::string>& rows, int clears = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string respond(std::string_view chunk);

  const Answer answer_;
  mutable std::mutex mutex_;  // guards answers_
  int answers_ = 0;
  PtySimulator simulator_;  // last: its thread calls respond()
};

}  // namespace tillport::test
