/*
 * Splits a query string into decoded pairs, cutting at '&' and '=' before decoding, so that an
 * escaped %26 or %3D stays inside its name or value.
 */
#include "core/http_query.h"

namespace tillport::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%C3" this is 12 * 16 + 3 = 195, a single byte.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // With the loop's own step this passes the whole escape, so its result is not decoded again:
      // "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates: "a=b=c" is "a" with the value "b=c".
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      params.emplace_back(decode_component(piece), std::string{});
    } else {
      params.emplace_back(decode_component(piece.substr(0, equals)),
                          decode_component(piece.substr(equals + 1)));
    }
  }
  return params;
}

}  // namespace tillport::http
