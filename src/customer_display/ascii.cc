#include "customer_display/ascii.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tillport::customer_display {

namespace {

constexpr const char* kRules = "Any-Latin; Latin-ASCII";

// The process's one built transliterator, only ever cloned. Cloning reads
// it, and ICU's clone is not documented as safe against concurrent clones of
// one instance, so clones are taken under a lock.
class Prototype {
 public:
  static Prototype& get() {
    static Prototype instance;
    return instance;
  }

  std::unique_ptr<icu::Transliterator> clone() {
    MutexLock lock(mutex_);
    if (!prototype_) throw Error(failure_);
    std::unique_ptr<icu::Transliterator> copy(prototype_->clone());
    if (!copy) throw Error("ICU could not copy the transliterator " + std::string(kRules));
    return copy;
  }

 private:
  Prototype() {
    UErrorCode status = U_ZERO_ERROR;
    prototype_.reset(icu::Transliterator::createInstance(kRules, UTRANS_FORWARD, status));
    if (U_FAILURE(status)) {
      prototype_.reset();
      failure_ =
          std::string("ICU has no transliterator ") + kRules + " (" + u_errorName(status) + ")";
    }
  }

  Mutex mutex_;  // guards the use of prototype_
  std::unique_ptr<icu::Transliterator> prototype_ TILLPORT_PT_GUARDED_BY(mutex_);
  std::string failure_;
};

}  // namespace

AsciiTransliterator::AsciiTransliterator() : transliterator_(Prototype::get().clone()) {}

AsciiTransliterator::~AsciiTransliterator() = default;

namespace {

// Where the piece that starts at `start` ends: after kPieceCharacters
// characters, or after the last blank among them, so that words stay whole;
// never before a combining mark, which belongs to the letter before it.
int32_t piece_end(const icu::UnicodeString& text, int32_t start) {
  int32_t end = start;
  int32_t after_blank = -1;
  for (std::size_t n = 0; n < AsciiTransliterator::kPieceCharacters && end < text.length(); ++n) {
    const UChar32 c = text.char32At(end);
    end += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) after_blank = end;
  }
  if (end >= text.length()) return text.length();
  if (after_blank > start) return after_blank;
  while (end > start && u_getCombiningClass(text.char32At(end)) != 0) {
    end = text.moveIndex32(end, -1);
  }
  return end > start ? end : start + U16_LENGTH(text.char32At(start));
}

void append_ascii(std::string& out, const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out += c >= 0 && c < 0x80 ? static_cast<char>(c) : '?';
    i += U16_LENGTH(c);
  }
}

}  // namespace

std::string AsciiTransliterator::operator()(std::string_view utf8) const {
  // Malformed UTF-8 becomes U+FFFD here, and so a "?" below.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t start = 0; start < text.length();) {
    const int32_t end = piece_end(text, start);
    icu::UnicodeString piece(text, start, end - start);
    transliterator_->transliterate(piece);
    append_ascii(out, piece);
    start = end;
  }
  return out;
}

}  // namespace tillport::customer_display
