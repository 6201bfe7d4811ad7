// Small text helpers shared by the HTTP units. Internal to the HTTP layer.
#pragma once

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace tillport::http::detail {

// An ASCII capital as its small letter; any other byte as it is, whatever
// the C locale says (and without asking it: this runs for every header of
// every request).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII comparison without letter case, as header names and media types
// are compared.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Without the blanks and tabs around it (HTTP's optional white space).
inline std::string_view trim(std::string_view text) { return text::trim(text, " \t"); }

}  // namespace tillport::http::detail
