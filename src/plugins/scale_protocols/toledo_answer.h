// The Toledo answer: framing and grammar, apart from any serial line.
//
// The scale answers a weight request with one frame: STX (0x02), the
// answer, CR (0x0D). Framing, byte by byte: STX starts the frame again
// (what came before it is thrown away); CR ends a started frame and is
// ignored before any STX; every other byte belongs to the frame. The answer
// is thus what follows the last STX up to the first CR after it. An
// exchange takes at most kMaxFrameBytes bytes looking for that end, so a
// line that sends without end cannot hold a reading, or memory, for ever.
//
// The answer is either a weight in the configured unit ("12.345") or "?"
// and a status byte whose bits say why there is no weight.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/scale_reading.h"

namespace tillport::plugins::toledo {

inline constexpr char kWeightRequest = 'W';
inline constexpr char kStx = '\x02';
inline constexpr char kCr = '\x0d';

// The most bytes one exchange reads while looking for the end of a frame,
// STX and CR included. A real answer is about ten bytes.
inline constexpr std::size_t kMaxFrameBytes = 256;

// Collects the answer from the bytes of one exchange, one at a time.
class FrameReader {
 public:
  enum class Step {
    more,      // the frame has not ended: give the next byte
    complete,  // a CR ended a started frame: answer() holds it
    overflow,  // kMaxFrameBytes bytes and no end: the reading fails
  };

  // Takes the next byte. Must not be called after complete or overflow.
  Step push(char byte);

  // The bytes after the last STX so far, without STX or CR; at complete,
  // the answer. Shorter than kMaxFrameBytes.
  const std::string& answer() const { return buffer_; }
  // Bytes taken so far.
  std::size_t consumed() const { return consumed_; }

 private:
  std::string buffer_;
  bool started_ = false;
  std::size_t consumed_ = 0;
};

// An answer that fits the answer grammar ANSWER_RE, matched from the start
// of the answer:
// - status: "?" and one more byte, any but line feed; bytes after it are
//   ignored;
// - weight: ASCII digits, optionally "." and more digits, then the end of
//   the answer or a single line feed ending it. No sign, blank or unit.
struct AnswerMatch {
  std::optional<unsigned char> status;  // the status byte
  std::optional<std::string> weight;    // the digits, without a final line feed

  bool operator==(const AnswerMatch&) const = default;
};

// Matches `answer` (the bytes between STX and CR); none when it fits
// neither form.
std::optional<AnswerMatch> match_answer(std::string_view answer);

// "status=0x41 weight=none", "status=none weight=12.5": for the debug log.
std::string describe(const AnswerMatch& match);

// The words of the status byte's bits 1, 2, 4, 8, 16 and 32, in that order:
// moving, over_capacity, negative, outside_zero_capture_range,
// center_of_zero, net_weight. Bits 64 and 128 are not examined.
std::vector<std::string> status_words(unsigned char status);

// The reading a matched answer gives. A weight gives that weight with
// status "ok" and becomes `last_weight`. A status byte with none of the six
// bits set gives `last_weight` with status "ok"; otherwise the words, and
// the value 0 when "negative" is among them, none else.
ScaleReading reading_from(const AnswerMatch& match, double& last_weight);

// match_answer, then reading_from. Throws Error "serial readout was not
// valid" when the answer fits no form; `last_weight` is then unchanged.
ScaleReading parse_answer(std::string_view answer, double& last_weight);

}  // namespace tillport::plugins::toledo
