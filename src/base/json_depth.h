// How deeply a JSON text nests, found before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace tillport {

// The deepest nesting of brackets ('[' and '{') outside strings in `text`.
// One pass and no allocation: callers run it before the parser so that a
// hostile document never builds its tree. Malformed text gives a number
// all the same (unbalanced closers are ignored); never throws.
std::size_t json_depth(std::string_view text);

}  // namespace tillport
