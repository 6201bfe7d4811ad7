#include "device/numbers.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tillport::device {

namespace {

// The digits of `text`: blanks and one leading '+' taken off. A sign left
// after the '+' is refused by from_chars' caller below.
std::string_view digits_of(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a '-' itself: "+-5" must not become -5.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return {};
  }
  return text;
}

template <typename T>
std::optional<T> parse(std::string_view text) {
  const std::string_view digits = digits_of(text);
  if (digits.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<long long> parse_whole_number(std::string_view text) {
  return parse<long long>(text);
}

std::optional<double> parse_decimal_number(std::string_view text) {
  std::optional<double> value = parse<double>(text);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace tillport::device
