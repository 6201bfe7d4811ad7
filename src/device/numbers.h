// Numbers written as text, as configuration values and forms give them.
//
// Blanks around the number are ignored, and one '+' may stand before its
// digits; anything else around them, a second sign ("+-5", "++5") among
// it, makes the text no number.
#pragma once

#include <optional>
#include <string_view>

namespace tillport::device {

// A whole number in the range of long long ("-3", "+9600", " 12 ").
std::optional<long long> parse_whole_number(std::string_view text);

// A finite decimal number ("12.5", "+0.05", "-1e3"); "inf" and "nan" are
// none.
std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace tillport::device
