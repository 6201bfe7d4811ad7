#include "base/wildcard.h"

#include <string>

#include "base/utf8.h"

namespace tillport {

namespace {

// Case folding good enough for printer names: ASCII and Latin-1 letters.
char32_t fold(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c;
}

// Malformed bytes stand for themselves.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const utf8::Decoded step = utf8::decode(s);
    out.push_back(fold(step.code_point));
    s.remove_prefix(step.length);
  }
  return out;
}

// Matches a bracket expression starting at p[i] == '['. Returns the index
// after the closing bracket, or npos when the bracket is not closed (then
// '[' is an ordinary character).
std::size_t match_set(const std::u32string& p, std::size_t i, char32_t c, bool& matched) {
  std::size_t j = i + 1;
  bool negate = j < p.size() && p[j] == U'!';
  if (negate) ++j;
  std::size_t start = j;
  bool found = false;
  while (j < p.size() && (p[j] != U']' || j == start)) {
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      if (p[j] <= c && c <= p[j + 2]) found = true;
      j += 3;
    } else {
      if (p[j] == c) found = true;
      ++j;
    }
  }
  if (j >= p.size()) return std::u32string::npos;
  matched = found != negate;
  return j + 1;
}

// Matches the whole name. Each token other than a star takes exactly one
// character, so on a mismatch only the latest star needs to take one more
// character: the match runs in O(pattern x name) whatever the number of
// stars, where trying every split recursively grows exponentially with
// them (a configured pattern must not be able to stall start-up).
bool match_whole(const std::u32string& p, const std::u32string& n) {
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::u32string::npos;  // pattern index after the latest star
  std::size_t star_ni = 0;                  // name index that star is matched up to
  while (ni < n.size()) {
    bool advanced = false;
    if (pi < p.size()) {
      char32_t pc = p[pi];
      if (pc == U'*') {
        while (pi < p.size() && p[pi] == U'*') ++pi;
        star = pi;
        star_ni = ni;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++ni;
        advanced = true;
      } else {
        bool matched = false;
        std::size_t after = pc == U'[' ? match_set(p, pi, n[ni], matched) : std::u32string::npos;
        if (after != std::u32string::npos) {
          if (matched) {
            pi = after;
            ++ni;
            advanced = true;
          }
        } else if (pc == n[ni]) {
          ++pi;
          ++ni;
          advanced = true;
        }
      }
    }
    if (advanced) continue;
    if (star == std::u32string::npos) return false;
    pi = star;
    ni = ++star_ni;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return match_whole(code_points(pattern), code_points(name));
}

}  // namespace tillport
