// Number formatting of the `value` element and whitespace clean-up of
// printed text. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tillport::receipt_layout {

// Formats the decimal number written in `value` (a point, no grouping,
// surrounding whitespace allowed; inf and nan are numbers too):
//  1. negative `decimals` and `width` count as 0;
//  2. with `autoint`, a whole number gets no decimals;
//  3. fixed-point with `decimals` digits, rounded from the double's exact
//     value with exact ties to the even digit (0.125 -> "0.12", 2.675 ->
//     "2.67"); a negative value keeps its minus sign at zero ("-0.00");
//     with a non-empty `thousands_separator` the whole part is grouped in
//     threes with ",";
//  4. padded on the left with spaces to `width` characters;
//  5. every "," replaced by `thousands_separator` and every "." by
//     `decimals_separator` in one pass (so the two can be swapped);
//  6. a non-empty `symbol` appended when `position` is "after", put in
//     front otherwise, outside the padding and without a space.
// Throws tillport::Error when `value` is not a number (empty, or "1,234.5"),
// when `decimals` exceeds kMaxDecimals or `width` kMaxColumns, or when the
// result before the symbol would exceed kMaxValueBytes (see bounds.h).
std::string format_value(std::string_view value, std::int64_t decimals = 3, std::int64_t width = 0,
                         std::string_view decimals_separator = ".",
                         std::string_view thousands_separator = ",", bool autoint = false,
                         std::string_view symbol = "", std::string_view position = "after");

// `text` without whitespace at either end and with every inner run of
// whitespace replaced by one space U+0020. Whitespace is the markup's set of
// 29 characters: tab, LF, VT, FF, CR, 0x1C-0x1F, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. An empty
// text gives the empty text. Bytes that are not UTF-8 pass through.
std::string strclean(std::string_view text);

}  // namespace tillport::receipt_layout
