// Feeds arbitrary bytes to the Toledo frame reader, as a line would deliver
// them, and matches both the whole input and the frame's answer against the
// answer grammar. The frame is checked against the framing rules from the
// outside, the hand-written matcher against the grammar written as a
// regular expression, and the reading against the status bits: any
// disagreement, crash or hang is a fault.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/scale_protocols/toledo_answer.h"

namespace {

namespace toledo = tillport::plugins::toledo;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The grammar as a regular expression, anchored at both ends: "?" and a
// byte other than line feed, then anything; or a decimal number with an
// optional final line feed.
const std::regex& grammar() {
  static const std::regex re(R"(\?([^\n])[\s\S]*|([0-9]+(?:\.[0-9]+)?)\n?)");
  return re;
}

std::optional<toledo::AnswerMatch> oracle(std::string_view answer) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(answer.begin(), answer.end(), m, grammar())) return std::nullopt;
  toledo::AnswerMatch out;
  if (m[1].matched) out.status = static_cast<unsigned char>(m[1].str()[0]);
  if (m[2].matched) out.weight = m[2].str();
  return out;
}

void check_answer(std::string_view answer) {
  const std::optional<toledo::AnswerMatch> match = toledo::match_answer(answer);
  check(match == oracle(answer));
  double last_weight = 1.5;
  try {
    const tillport::plugins::ScaleReading reading = toledo::parse_answer(answer, last_weight);
    check(match.has_value());
    check(reading.status.has_value());
    if (match->weight) {
      double expected = 0;
      std::from_chars(match->weight->data(), match->weight->data() + match->weight->size(),
                      expected);
      check(reading.value == expected && last_weight == expected);
      check(std::get<std::string>(*reading.status) == "ok");
      return;
    }
    check(last_weight == 1.5);
    const unsigned char bits = *match->status & 0x3f;
    if (bits == 0) {
      check(reading.value == 1.5 && std::get<std::string>(*reading.status) == "ok");
    } else {
      const auto& words = std::get<std::vector<std::string>>(*reading.status);
      check(words == toledo::status_words(*match->status));
      check(reading.value == ((bits & 4) ? std::optional<double>(0.0) : std::nullopt));
    }
  } catch (const tillport::Error&) {
    check(!match.has_value());
    check(last_weight == 1.5);
  }
}

// Runs the frame reader over `line` and checks the answer it finds.
void check_frame(std::string_view line) {
  toledo::FrameReader reader;
  toledo::FrameReader::Step step = toledo::FrameReader::Step::more;
  for (char byte : line) {
    step = reader.push(byte);
    check(reader.answer().size() < toledo::kMaxFrameBytes);
    if (step != toledo::FrameReader::Step::more) break;
  }
  const std::size_t used = reader.consumed();
  check(used <= line.size() && used <= toledo::kMaxFrameBytes);
  const std::string_view taken = line.substr(0, used);
  // Where a frame first ends: a CR with an STX somewhere before it.
  const std::size_t first_stx = taken.find(toledo::kStx);
  const std::size_t first_end = first_stx == std::string_view::npos
                                    ? std::string_view::npos
                                    : taken.find(toledo::kCr, first_stx);
  switch (step) {
    case toledo::FrameReader::Step::complete: {
      check(first_end == used - 1);
      const std::size_t last_stx = taken.rfind(toledo::kStx, used - 1);
      check(reader.answer() == taken.substr(last_stx + 1, used - 2 - last_stx));
      check_answer(reader.answer());
      break;
    }
    case toledo::FrameReader::Step::overflow:
      check(used == toledo::kMaxFrameBytes && first_end == std::string_view::npos);
      break;
    case toledo::FrameReader::Step::more:
      check(used == line.size() && first_end == std::string_view::npos);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_frame(input);
  // An answer is never longer than a frame; the bound also keeps the
  // recursive regular-expression engine's stack small.
  if (size < toledo::kMaxFrameBytes) check_answer(input);
  return 0;
}
