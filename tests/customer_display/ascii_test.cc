#include "customer_display/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tillport::customer_display {
namespace {

TEST(AsciiTransliterator, NearestAsciiText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Crème brûlée", "Creme brulee"},
      {"naïve café à 3,50", "naive cafe a 3,50"},
      {"Straße", "Strasse"},
      {"Ærøskøbing", "AEroskobing"},
      {"Œuvre ÉTÉ", "OEuvre ETE"},
      {"ñandú İstanbul łódź", "nandu Istanbul lodz"},
      {"e\xcc\x81t\xc3\xa9", "ete"},  // a combining accent and a precomposed one
      {"Καλημέρα", "Kalemera"},
      {"Привет", "Privet"},
      {"“quoted” — dash", "\"quoted\" - dash"},
      {"", ""},
      // What has no Latin form becomes "?", one per character, astral ones
      // included.
      {"€ 5", "? 5"},
      {"\xf0\x9f\x99\x82 ok", "? ok"},
      // Bytes that are not UTF-8.
      {"\xff bad \xc3", "? bad ?"},
  };
  AsciiTransliterator to_ascii;
  for (const auto& c : cases) EXPECT_EQ(to_ascii(c.in), c.out) << c.in;
}

// Text longer than a piece is transliterated piece by piece, words and
// letters with their combining marks kept whole across the cuts.
TEST(AsciiTransliterator, LongTextInPiecesGivesTheSameText) {
  const auto repeated = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {repeated("Crème brûlée ", 40), repeated("Creme brulee ", 40)},
      {repeated("é", 300), repeated("e", 300)},
      {repeated("e\xcc\x81", 150), repeated("e", 150)},
      {repeated("Straße", 50), repeated("Strasse", 50)},
      {repeated("\xf0\x9f\x99\x82", 100), repeated("?", 100)},  // astral ones across cuts
  };
  AsciiTransliterator to_ascii;
  for (const auto& c : cases) EXPECT_EQ(to_ascii(c.in), c.out) << c.in;
}

TEST(AsciiTransliterator, AsciiPassesUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  EXPECT_EQ(AsciiTransliterator()(all), all);
}

// Whatever comes in, nothing outside 7-bit ASCII goes out: every code point
// of the first planes and a sample of the astral ones.
TEST(AsciiTransliterator, OutputIsAlwaysAscii) {
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  AsciiTransliterator to_ascii;
  std::string text;
  const auto check = [&] {
    const std::string out = to_ascii(text);
    for (char byte : out) {
      ASSERT_LT(static_cast<unsigned char>(byte), 0x80)
          << "from a run ending before " << text.size();
    }
    text.clear();
  };
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;  // surrogates are not characters
    text += utf8(c);
    if (c % 512 == 0) check();
  }
  for (char32_t c = 0x10000; c < 0x110000; c += 97) text += utf8(c);
  check();
}

}  // namespace
}  // namespace tillport::customer_display
