/*
 * Converts node ids between text and the NodeId structure. parse_node_id tries the whole text as a
 * bare number, then takes off an optional namespace prefix and hands numbers, GUIDs and base64 to
 * a helper each. The helpers only report success or failure; parse_node_id turns a failure into an
 * exception through invalid, quoting the text as it was given. to_string goes the other way and
 * writes the namespace only when it is not 0.
 */
#include "opcua/node_id.h"

#include <charconv>
#include <cstdio>

#include "base/base64.h"

namespace tillport::opcua {

namespace {

[[noreturn]] void invalid(std::string_view text, const std::string& why) {
  throw OpcUaError("Not a node id: '" + std::string(text) + "' (" + why + ")", kBadNodeIdInvalid);
}

// A decimal number in [0, max], digits only (no sign, no blanks).
template <typename T>
bool parse_decimal(std::string_view digits, T& out) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // The type of out sets the upper limit: from_chars reports an error when the value does not fit,
  // so 4294967296 fails for a 32-bit field.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return error == std::errc{} && end == digits.data() + digits.size();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 8-4-4-4-12 hex digits.
bool parse_guid(std::string_view text, Guid& out) {
  // The length check also keeps text[i + 1] in bounds: each group has an even number of digits, so
  // no pair straddles a hyphen and the last pair is at 34 and 35.
  if (text.size() != 36) return false;
  std::uint8_t bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int high = hex_digit(text[i]);
    int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  out.data1 =
      static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  out.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  out.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out.data4[i] = bytes[8 + i];
  return true;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with its padding; nothing else is accepted.
bool parse_base64(std::string_view text, std::string& out) {
  // Empty text passes here and yields no bytes, so parse_node_id refuses an empty value itself.
  if (text.size() % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t value = 0;
      if (c == '=') {
        // Only at the end, only in the last two places.
        if (i + 4 != text.size() || j < 2) return false;
        ++padding;
      } else {
        if (padding > 0) return false;
        std::size_t at = kBase64.find(c);
        if (at == std::string_view::npos) return false;
        value = static_cast<std::uint32_t>(at);
      }
      group = group << 6 | value;
    }
    // Four 6-bit values make 24 bits: AQID is 0, 16, 8, 3, so group is 0x010203 and gives the
    // bytes 1, 2, 3. Each padding character drops one byte from the end, so AQ== gives only the
    // byte 1.
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return true;
}

}  // namespace

NodeId parse_node_id(std::string_view text) {
  NodeId id;
  // A number too large for the field, such as 5000000000, fails here and ends in the error about
  // the expected type letter.
  if (parse_decimal(text, id.numeric)) return id;

  std::string_view rest = text;
  if (rest.starts_with("nsu=")) invalid(text, "namespace URIs are not supported");
  if (rest.starts_with("ns=")) {
    // The first semicolon ends the namespace; later ones belong to the identifier. In ns=2;i=1001
    // it is at 4, so the number is the one character at 3 and five characters are removed.
    std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) invalid(text, "no ';' after the namespace");
    if (!parse_decimal(rest.substr(3, semicolon - 3), id.namespace_index)) {
      invalid(text, "the namespace is not a number from 0 to 65535");
    }
    rest.remove_prefix(semicolon + 1);
  }
  if (rest.size() < 2 || rest[1] != '=') invalid(text, "expected i=, s=, g= or b=");
  std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i':
      if (!parse_decimal(value, id.numeric)) {
        invalid(text, "the identifier is not a number from 0 to 4294967295");
      }
      break;
    case 's':
      if (value.empty()) invalid(text, "the string identifier is empty");
      id.kind = NodeId::Kind::string;
      id.text = value;
      break;
    case 'g':
      id.kind = NodeId::Kind::guid;
      if (!parse_guid(value, id.guid)) invalid(text, "the GUID is not 8-4-4-4-12 hex digits");
      break;
    case 'b':
      id.kind = NodeId::Kind::opaque;
      if (value.empty() || !parse_base64(value, id.text)) {
        invalid(text, "the bytes are not base64");
      }
      break;
    default:
      invalid(text, "expected i=, s=, g= or b=");
  }
  return id;
}

std::string to_string(const NodeId& id) {
  std::string out;
  if (id.namespace_index != 0) out = "ns=" + std::to_string(id.namespace_index) + ";";
  switch (id.kind) {
    case NodeId::Kind::numeric:
      return out + "i=" + std::to_string(id.numeric);
    case NodeId::Kind::string:
      return out + "s=" + id.text;
    case NodeId::Kind::guid: {
      const Guid& g = id.guid;
      char text[40];
      // 36 characters and the terminating null fit in the 40 bytes. Hex digits come out in lower
      // case, whatever case was parsed.
      std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                    static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                    g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
      return out + "g=" + text;
    }
    case NodeId::Kind::opaque:
      return out + "b=" + base64::encode(id.text);
  }
  return out;
}

}  // namespace tillport::opcua
