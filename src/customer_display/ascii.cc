#include "customer_display/ascii.h"

#include <unicode/translit.h>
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

std::string AsciiTransliterator::operator()(std::string_view utf8) const {
  // Malformed UTF-8 becomes U+FFFD here, and so a "?" below.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  transliterator_->transliterate(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out += c >= 0 && c < 0x80 ? static_cast<char>(c) : '?';
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace tillport::customer_display
