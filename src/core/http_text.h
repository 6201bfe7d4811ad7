// Small text helpers shared by the HTTP units. Internal to the HTTP layer.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tillport::http::detail {

// ASCII comparison without letter case, as header names and media types
// are compared.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Without the blanks and tabs around it.
inline std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tillport::http::detail
