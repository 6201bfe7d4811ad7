#include "receipt_layout/format_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "base/error.h"
#include "base/log_text.h"
#include "receipt_layout/bounds.h"
#include "receipt_layout/text.h"

namespace tillport::receipt_layout {

namespace {

// Fixed-point text of `number`; std::to_chars rounds from the exact binary
// value, ties to even, which is what a receipt must show (printf-style
// rounding of the decimal text would turn 2.675 into 2.68).
std::string fixed(double number, std::int64_t decimals) {
  if (std::isnan(number)) return "nan";
  std::string out(static_cast<std::size_t>(decimals) + 330, '\0');
  const auto [end, error] = std::to_chars(out.data(), out.data() + out.size(), number,
                                          std::chars_format::fixed, static_cast<int>(decimals));
  if (error != std::errc()) throw Error("cannot format value");
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Inserts "," between groups of three digits of the whole part.
std::string grouped(const std::string& number) {
  const std::size_t sign = (!number.empty() && number.front() == '-') ? 1 : 0;
  std::size_t digits_end = sign;
  while (digits_end < number.size() && number[digits_end] >= '0' && number[digits_end] <= '9') {
    ++digits_end;
  }
  const std::size_t digits = digits_end - sign;
  if (digits <= 3) return number;
  std::string out = number.substr(0, sign);
  for (std::size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += number[sign + i];
  }
  out.append(number, digits_end);
  return out;
}

}  // namespace

std::string format_value(std::string_view value, std::int64_t decimals, std::int64_t width,
                         std::string_view decimals_separator, std::string_view thousands_separator,
                         bool autoint, std::string_view symbol, std::string_view position) {
  decimals = std::max<std::int64_t>(0, decimals);
  width = std::max<std::int64_t>(0, width);
  if (decimals > kMaxDecimals) {
    throw Error("value-decimals beyond " + std::to_string(kMaxDecimals) + ": " +
                std::to_string(decimals));
  }
  if (width > kMaxColumns) {
    throw Error("value-width beyond " + std::to_string(kMaxColumns) +
                " columns: " + std::to_string(width));
  }
  const std::optional<double> number = detail::parse_decimal(value);
  if (!number) throw Error("value is not a number: '" + tillport::text::loggable(value) + "'");
  if (autoint && std::isfinite(*number) && std::trunc(*number) == *number) decimals = 0;

  std::string text = fixed(*number, decimals);
  if (!thousands_separator.empty()) text = grouped(text);
  if (static_cast<std::int64_t>(text.size()) < width) {
    text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  }

  const auto commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
  const auto points = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
  const std::size_t size = text.size() - commas - points + commas * thousands_separator.size() +
                           points * decimals_separator.size();
  if (size > kMaxValueBytes) {
    throw Error("formatted value longer than " + std::to_string(kMaxValueBytes) + " bytes");
  }
  std::string out;
  out.reserve(size + symbol.size());
  if (!symbol.empty() && position != "after") out += symbol;
  for (const char c : text) {
    if (c == ',') {
      out += thousands_separator;
    } else if (c == '.') {
      out += decimals_separator;
    } else {
      out += c;
    }
  }
  if (!symbol.empty() && position == "after") out += symbol;
  return out;
}

std::string strclean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    if (detail::is_whitespace(detail::next_code_point(text.substr(pos), &len))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text, pos, len);
  }
  return out;
}

}  // namespace tillport::receipt_layout
