// Text for a display that shows 7-bit ASCII only.
#pragma once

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

  std::string operator()(std::string_view utf8) const;

 private:
  std::unique_ptr<icu::Transliterator> transliterator_;
};

}  // namespace tillport::customer_display
