// Small text helpers shared by the HTTP units. Internal to the HTTP layer.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/text.h"

namespace tillport::http::detail {

// ASCII comparison without letter case, as header names and media types
// are compared.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Without the blanks and tabs around it (HTTP's optional white space).
inline std::string_view trim(std::string_view text) { return text::trim(text, " \t"); }

}  // namespace tillport::http::detail
