/*
 * Turns bytes into padded Base64 text and back, and tells whether a text is strict Base64.
 * Decoding and checking share one reverse table but judge differently: decode() skips foreign
 * characters and stops at the completed padding, while is_base64() refuses both foreign characters
 * and data after padding.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/error.h"

namespace tillport::base64 {

namespace {

// Built at compile time. "=" is also -1 here, which is why both readers test for it before the
// lookup.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

}  // namespace

std::string encode(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Without the unsigned char cast, a byte from 0x80 up could sign-extend and spoil the other
    // bits of the group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    // Missing bytes count as zero bits and show as "=": "M" alone (0x4D) gives the values 19 and
    // 16, hence "TQ==".
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int group = 0;  // data characters in the current group of four
  int pads = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding only means something after two or three data characters;
      // once it completes the group, the data is over.
      if (group >= 2 && group + ++pads >= 4) {
        if (group == 2) {
          // Two characters carry 12 bits, the last four being filler: for "TQ==", 1232 >> 4 is 77,
          // "M".
          out += static_cast<char>((bits >> 4) & 0xFF);
        } else {
          // Three characters carry 18 bits: two bytes and two filler bits.
          out += static_cast<char>((bits >> 10) & 0xFF);
          out += static_cast<char>((bits >> 2) & 0xFF);
        }
        return out;
      }
      continue;
    }
    const int value = kBase64Values[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    // Data after a lone "=" voids it, whereas skipped characters leave the count, so a line break
    // may split "==".
    pads = 0;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++group == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      group = 0;
    }
  }
  // One character holds six bits, too few for a byte.
  if (group == 1) throw Error("invalid base64 data: a lone character after the last group");
  if (group != 0) throw Error("invalid base64 data: incorrect padding");
  return out;
}

bool is_base64(std::string_view text) {
  std::size_t data = 0;  // alphabet characters and padding seen
  int pads = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
    } else if (pads > 0 || kBase64Values[static_cast<unsigned char>(c)] < 0) {
      return false;  // data after padding, or outside the alphabet
    }
    ++data;
  }
  // Padding counts towards the four, so "A===" passes the first test and fails the second. Empty
  // or all-blank text passes.
  return data % 4 == 0 && pads <= 2;
}

}  // namespace tillport::base64
