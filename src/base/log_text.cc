/*
 * Walks outside text one decoded UTF-8 step at a time and copies each step as it stands or as a
 * printable escape. The limit is measured on input bytes, not on the longer output, and is tested
 * before a step is written, so neither a character nor its escape is cut in half.
 */
#include "base/log_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace tillport::text {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The high half of the byte picks the first digit, the low half the second: 0x1B gives 1 and 11,
// written \x1B.
void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Characters that a viewer takes for a line break, or that reorder or turn
// the text around them.
bool misleads_readers(char32_t c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_code_point_escape(std::string& out, char32_t c) {
  out += "\\u{";
  // Four digits are enough because misleads_readers() admits nothing above U+2069; U+202E gives 2,
  // 0, 2, E.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

}  // namespace

std::string loggable(std::string_view outside, std::size_t limit) {
  std::string out;
  out.reserve(std::min(outside.size(), limit) + 16);
  std::size_t at = 0;
  while (at < outside.size()) {
    const utf8::Decoded step = utf8::decode(outside.substr(at));
    // Leaves `at` short of the end, which is what adds the length note below. With limit 4, a
    // three-byte character at offset 2 would reach 5, so it is dropped whole.
    if (at + step.length > limit) break;
    const auto byte = static_cast<unsigned char>(outside[at]);
    if (!step.valid) {
      append_byte_escape(out, byte);
    } else if (step.length == 1) {
      switch (byte) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            append_byte_escape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
    } else if (step.code_point <= 0x9F) {
      // A C1 control (NEL, CSI...): terminals act on it.
      for (std::size_t k = 0; k < step.length; ++k) {
        append_byte_escape(out, static_cast<unsigned char>(outside[at + k]));
      }
    } else if (misleads_readers(step.code_point)) {
      append_code_point_escape(out, step.code_point);
    } else {
      out.append(outside.substr(at, step.length));
    }
    at += step.length;
  }
  if (at < outside.size()) out += "... (" + std::to_string(outside.size()) + " bytes)";
  return out;
}

}  // namespace tillport::text
