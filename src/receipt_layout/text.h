// Text helpers shared by the receipt units: UTF-8 walking, the whitespace
// set of the markup and the two number syntaxes. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillport::receipt_layout::detail {

// True for the 29 whitespace characters of the markup: 0x09-0x0D,
// 0x1C-0x20, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_whitespace(char32_t c);

// Decodes the code point that starts `text` (which must not be empty) and
// stores its length in bytes in `*length`. A byte that does not start a
// well-formed UTF-8 sequence counts as one character of its own (returned
// as U+FFFD), so every byte string can be walked.
char32_t next_code_point(std::string_view text, std::size_t* length);

// Number of characters (code points, as next_code_point counts them).
std::size_t char_count(std::string_view text);

// Byte length of the first `n` characters of `text` (all of it when it has
// fewer).
std::size_t char_prefix_bytes(std::string_view text, std::size_t n);

// `text` in Unicode normalisation form C, as the printer's encoder composes
// it (a letter and a combining accent become one character): widths are
// measured on what the printer prints. Text that is not valid UTF-8 is
// returned unchanged.
std::string to_nfc(std::string_view text);

// `text` without whitespace (is_whitespace) at either end.
std::string_view trim(std::string_view text);

// A decimal floating-point text with optional sign and surrounding
// whitespace: digits with an optional point and exponent, or inf, infinity,
// nan in any case. A magnitude beyond the double range gives an infinity,
// one below it zero. nullopt when the text is anything else.
std::optional<double> parse_decimal(std::string_view text);

// A whole decimal number: optional sign and a run of ASCII digits, with
// surrounding whitespace. nullopt when the text is anything else or does
// not fit in 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view text);

}  // namespace tillport::receipt_layout::detail
