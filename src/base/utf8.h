// The one UTF-8 decoder of the service.
#pragma once

#include <cstddef>
#include <string_view>

namespace tillport::utf8 {

// One step of decoding: the code point and how many bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // 1 to 4
  bool valid;          // false: a malformed byte, taken alone
};

// Decodes the sequence that starts `text`, which must not be empty. Only
// well-formed UTF-8 is valid: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence. A byte that does not start a
// well-formed sequence is taken as one step of its own (length 1, valid
// false, code_point the byte's value), so any byte string can be walked and
// each caller decides what a stray byte stands for.
Decoded decode(std::string_view text);

}  // namespace tillport::utf8
