// Small text helpers that every layer needs: comma lists and trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tillport::text {

// The ASCII white space: blank, tab, line feed, carriage return, vertical
// tab and form feed.
inline constexpr std::string_view kAsciiBlanks = " \t\n\r\v\f";

// `text` without any character of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = kAsciiBlanks);

// `value` cut at every comma, pieces as they stand (not trimmed): "a,,b"
// gives "a", "", "b" and "" gives one empty piece.
std::vector<std::string> split_at_commas(std::string_view value);

// ASCII letters lowered; other bytes (those of UTF-8 sequences included)
// unchanged.
std::string lower_ascii(std::string_view text);

}  // namespace tillport::text
