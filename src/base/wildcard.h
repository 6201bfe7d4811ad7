// Shell-style wildcard patterns, as operators write printer names.
#pragma once

#include <string_view>

namespace tillport {

// Whether `pattern` matches the whole of `name`, without regard to case
// (ASCII and Latin-1 letters): * any run, ? one character, [set] one
// character of the set (ranges as a-z), [!set] one character outside it;
// an unclosed [ is an ordinary character. Characters are compared as UTF-8
// code points, a malformed byte as itself. Runs in O(pattern x name).
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace tillport
