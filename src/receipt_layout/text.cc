#include "receipt_layout/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace tillport::receipt_layout::detail {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports a magnitude outside the double range without saying
// which side; the decimal exponent of the first significant digit does.
// `body` is a syntactically valid unsigned decimal text.
bool overflows(std::string_view body) {
  std::size_t i = 0;
  std::int64_t magnitude = 0;
  bool seen_point = false;
  bool seen_significant = false;
  for (; i < body.size() && (is_digit(body[i]) || body[i] == '.'); ++i) {
    if (body[i] == '.') {
      seen_point = true;
    } else if (!seen_significant) {
      if (body[i] != '0') {
        seen_significant = true;
        if (!seen_point) magnitude = 1;
      } else if (seen_point) {
        --magnitude;
      }
    } else if (!seen_point) {
      ++magnitude;
    }
  }
  if (!seen_significant) return false;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    for (; i < body.size() && is_digit(body[i]); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

bool is_whitespace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_code_point(std::string_view text, std::size_t* length) {
  const utf8::Decoded step = utf8::decode(text);
  *length = step.length;
  return step.valid ? step.code_point : 0xFFFD;
}

std::string to_nfc(std::string_view text) {
  bool ascii = true;
  for (std::string_view rest = text; !rest.empty();) {
    const utf8::Decoded step = utf8::decode(rest);
    if (!step.valid) return std::string(text);
    if (step.code_point >= 0x80) ascii = false;
    rest.remove_prefix(step.length);
  }
  if (ascii) return std::string(text);
  // Built once: ICU's normaliser instances are immutable and thread-safe.
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? instance : nullptr;
  }();
  if (nfc == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString composed =
      nfc->normalize(icu::UnicodeString::fromUTF8(
                         icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                     status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len, ++count) {
    next_code_point(text.substr(pos), &len);
  }
  return count;
}

std::size_t char_prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t len = 0; n > 0 && pos < text.size(); pos += len, --n) {
    next_code_point(text.substr(pos), &len);
  }
  return pos;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_whitespace(next_code_point(text.substr(begin), &len))) break;
    begin += len;
  }
  // Walk forward to find where the trailing run of whitespace starts: UTF-8
  // cannot be decoded backwards without re-validating anyway.
  std::size_t end = begin;
  for (std::size_t pos = begin, len = 0; pos < text.size(); pos += len) {
    if (!is_whitespace(next_code_point(text.substr(pos), &len))) end = pos + len;
  }
  return text.substr(begin, end - begin);
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = trim(text);
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  double value;
  if (!is_digit(body.front()) && body.front() != '.') {
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
      value = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(body, "nan")) {
      value = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
  } else {
    const char* first = body.data();
    const char* last = first + body.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
      value = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_whole(std::string_view text) {
  std::string_view body = trim(text);
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !std::all_of(body.begin(), body.end(), is_digit)) return std::nullopt;
  std::uint64_t magnitude = 0;
  const char* last = body.data() + body.size();
  const auto [end, error] = std::from_chars(body.data(), last, magnitude);
  if (error != std::errc() || end != last) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace tillport::receipt_layout::detail
