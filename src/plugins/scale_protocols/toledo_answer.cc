#include "plugins/scale_protocols/toledo_answer.h"

#include <charconv>
#include <cstdio>

#include "base/error.h"

namespace tillport::plugins::toledo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The position after the digits that start at `at`.
std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

struct StatusBit {
  unsigned char bit;
  const char* word;
};

constexpr StatusBit kStatusBits[] = {
    {1, "moving"},          {2, "over_capacity"},
    {4, "negative"},        {8, "outside_zero_capture_range"},
    {16, "center_of_zero"}, {32, "net_weight"},
};

[[noreturn]] void not_valid() { throw Error("serial readout was not valid"); }

}  // namespace

FrameReader::Step FrameReader::push(char byte) {
  ++consumed_;
  if (byte == kStx) {
    started_ = true;
    buffer_.clear();
  } else if (byte == kCr) {
    if (started_) return Step::complete;
  } else if (started_) {
    // Bytes before the first STX would be thrown away at it: they are not
    // kept at all.
    buffer_ += byte;
  }
  return consumed_ >= kMaxFrameBytes ? Step::overflow : Step::more;
}

std::optional<AnswerMatch> match_answer(std::string_view answer) {
  if (answer.size() >= 2 && answer[0] == '?' && answer[1] != '\n') {
    return AnswerMatch{static_cast<unsigned char>(answer[1]), std::nullopt};
  }
  const std::size_t integer_end = skip_digits(answer, 0);
  if (integer_end == 0) return std::nullopt;
  std::size_t end = integer_end;
  if (end < answer.size() && answer[end] == '.') {
    const std::size_t fraction_end = skip_digits(answer, end + 1);
    // A point without a digit after it is not part of the number.
    if (fraction_end > end + 1) end = fraction_end;
  }
  const std::string_view rest = answer.substr(end);
  if (!rest.empty() && rest != "\n") return std::nullopt;
  return AnswerMatch{std::nullopt, std::string(answer.substr(0, end))};
}

std::string describe(const AnswerMatch& match) {
  char status[8] = "none";
  if (match.status) std::snprintf(status, sizeof status, "0x%02X", *match.status);
  return std::string("status=") + status + " weight=" + (match.weight ? *match.weight : "none");
}

std::vector<std::string> status_words(unsigned char status) {
  std::vector<std::string> words;
  for (const StatusBit& bit : kStatusBits) {
    if ((status & bit.bit) != 0) words.emplace_back(bit.word);
  }
  return words;
}

ScaleReading reading_from(const AnswerMatch& match, double& last_weight) {
  const std::string ok(VALID_WEIGHT_STATUS);
  if (match.weight) {
    const std::string& digits = *match.weight;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                     std::chars_format::fixed);
    if (ec != std::errc() || end != digits.data() + digits.size()) not_valid();
    last_weight = value;
    return ScaleReading{value, ok};
  }
  if (!match.status) not_valid();
  std::vector<std::string> words = status_words(*match.status);
  if (words.empty()) return ScaleReading{last_weight, ok};
  std::optional<double> value;
  for (const std::string& word : words) {
    if (word == "negative") value = 0.0;
  }
  return ScaleReading{value, std::move(words)};
}

ScaleReading parse_answer(std::string_view answer, double& last_weight) {
  const std::optional<AnswerMatch> match = match_answer(answer);
  if (!match) not_valid();
  return reading_from(*match, last_weight);
}

}  // namespace tillport::plugins::toledo
