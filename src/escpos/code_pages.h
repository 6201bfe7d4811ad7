// Printer code pages and the conversion of UTF-8 text to them.
//
// Characters below U+0080 are the same byte in every page and always go out
// unchanged, control characters included. Any other character is written in
// the current page when that page has it; otherwise the encoder selects (ESC
// t n) the first page of its preference list that has it, and stays on that
// page; a character that no listed page has becomes "?".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tillport::escpos {

// One character code table of the printers, by its ESC t number.
struct CodePageInfo {
  int number;                 // ESC t n
  std::string_view name;      // as the printers' manuals call it
  std::string_view icu_name;  // the ICU converter holding its mapping
};

// Every page the encoder can use, in ascending ESC t number.
std::span<const CodePageInfo> known_code_pages();

// The upper half (0x80 to 0xFF) of one code page as a map from characters,
// built from the ICU converter's round-trip mappings only (no fallbacks: a
// character prints as itself or not at all).
class CodePage {
 public:
  // The page with ESC t number `number`, built once per process and shared;
  // thread-safe. Throws tillport::Error for a number known_code_pages()
  // does not list or whose converter ICU lacks.
  static const CodePage& get(int number);

  int number() const { return number_; }
  std::string_view name() const { return name_; }
  // The byte of `c` (U+0080 and above) in this page, if it has one.
  std::optional<std::uint8_t> encode(char32_t c) const;
  // The character of `byte` (0x80 and above), the reverse of encode(): none
  // for a byte the page leaves undefined or gives a control character.
  std::optional<char32_t> decode(std::uint8_t byte) const;

 private:
  explicit CodePage(const CodePageInfo& info);

  int number_;
  std::string_view name_;
  std::unordered_map<char32_t, std::uint8_t> bytes_;
  // chars_[b - 0x80]: the character of byte b, or 0 for none.
  std::array<char32_t, 128> chars_{};
};

// Converts text for one printer. Not thread-safe: one per printer
// connection, used on the thread that prints.
class TextEncoder {
 public:
  // `preference`: ESC t numbers in order of preference; each must be known
  // (else tillport::Error). An empty list prints every non-ASCII character
  // as "?".
  explicit TextEncoder(const std::vector<int>& preference);

  // Forgets the current page: the next character that needs one selects a
  // page explicitly instead of trusting what the printer last had. Call it
  // at the start of every job.
  void reset() { current_ = nullptr; }

  // The bytes for `utf8`, ESC t switches included. The text is composed
  // (NFC) first so that a letter written with a combining accent finds its
  // precomposed byte. Malformed UTF-8 prints as "?" per bad sequence.
  std::string encode(std::string_view utf8);

  // ESC t number of the page in force, or none after reset().
  std::optional<int> current_page() const;

 private:
  std::vector<const CodePage*> pages_;
  const CodePage* current_ = nullptr;
};

}  // namespace tillport::escpos
