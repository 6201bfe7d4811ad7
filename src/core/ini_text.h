// Small text helpers shared by the configuration reader and the logging
// set-up, in the INI dialect's terms. Internal to the core.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tillport::ini {

// The blanks that the INI dialect trims around keys and values.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trims what is_blank() takes.
inline std::string_view trim(std::string_view text) { return text::trim(text, text::kAsciiBlanks); }

// ASCII letters only: keys are plain words, and bytes of other characters
// must pass through unchanged.
inline std::string lower(std::string_view text) { return text::lower_ascii(text); }

// `text` in single quotes for an error message, with quotes, backslashes and
// control bytes escaped so that a hostile value cannot forge log lines.
inline std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace tillport::ini
