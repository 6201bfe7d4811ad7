// Text for a display that shows 7-bit ASCII only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Transliterator;
U_NAMESPACE_END

namespace tillport::customer_display {

// Turns UTF-8 text into the nearest ASCII text: ICU's "Any-Latin;
// Latin-ASCII" transliteration ("Crème" -> "Creme", "Straße" -> "Strasse",
// "Привет" -> "Privet"), then every character still outside ASCII (and
// every byte sequence that is not UTF-8) becomes one "?". The result holds
// bytes 0x00..0x7F only.
//
// ICU's cost for one call grows with the square of the text's length, so
// the text is transliterated in pieces of at most kPieceCharacters
// characters, each cut after a blank where it has one (a rule that reads
// across a cut without a blank may then see less context: letters joined
// by no blank over more than kPieceCharacters characters).
//
// Building ICU's rules is slow, so they are built once per process; each
// AsciiTransliterator holds its own copy of them and is used by one thread
// at a time. Construction throws Error when ICU cannot make the
// transliterator.
class AsciiTransliterator {
 public:
  AsciiTransliterator();
  ~AsciiTransliterator();
  AsciiTransliterator(const AsciiTransliterator&) = delete;
  AsciiTransliterator& operator=(const AsciiTransliterator&) = delete;

  static constexpr std::size_t kPieceCharacters = 64;

  std::string operator()(std::string_view utf8) const;

 private:
  std::unique_ptr<icu::Transliterator> transliterator_;
};

}  // namespace tillport::customer_display
