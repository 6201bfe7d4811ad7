#include "escpos/code_pages.h"

#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "base/error.h"
#include "escpos/commands.h"

namespace tillport::escpos {
namespace {

constexpr std::array<CodePageInfo, 18> kCodePages = {{
    {0, "PC437", "ibm-437_P100-1995"},
    {2, "PC850", "ibm-850_P100-1995"},
    {3, "PC860", "ibm-860_P100-1995"},
    {4, "PC863", "ibm-863_P100-1995"},
    {5, "PC865", "ibm-865_P100-1995"},
    {13, "PC857", "ibm-857_P100-1995"},
    {14, "PC737", "ibm-737_P100-1997"},
    {16, "WPC1252", "ibm-5348_P100-1997"},
    {17, "PC866", "ibm-866_P100-1995"},
    {18, "PC852", "ibm-852_P100-1995"},
    {19, "PC858", "ibm-858_P100-1997"},
    {39, "ISO8859-2", "ibm-912_P100-1995"},
    {40, "ISO8859-15", "ibm-923_P100-1998"},
    {45, "WPC1250", "ibm-5346_P100-1998"},
    {46, "WPC1251", "ibm-5347_P100-1998"},
    {47, "WPC1253", "ibm-5349_P100-1998"},
    {48, "WPC1254", "ibm-5350_P100-1998"},
    {51, "WPC1257", "ibm-9449_P100-2002"},
}};

// Replaces every character that no page of the printer has.
constexpr char kSubstitute = '?';

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A converter that stops at the first unmappable input instead of writing
// ICU's default substitute (0x1A or 0x7F in the PC pages, both of which a
// printer would take for something else).
Converter open_converter(std::string_view icu_name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter cnv(ucnv_open(std::string(icu_name).c_str(), &status));
  if (U_FAILURE(status) || !cnv) {
    throw Error("code page converter unavailable: " + std::string(icu_name) + " (" +
                u_errorName(status) + ")");
  }
  ucnv_setFallback(cnv.get(), false);
  ucnv_setSubstChars(cnv.get(), &kSubstitute, 1, &status);
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    throw Error("code page converter set-up failed: " + std::string(icu_name) + " (" +
                u_errorName(status) + ")");
  }
  return cnv;
}

// ICU's NFC normaliser, or null when ICU cannot give one. ICU builds it
// lazily behind its own once-flag; taking it through a function-local static
// puts that first build behind a guard that every thread synchronises on
// (and that thread checkers can see), so workers of several printers may
// share it.
const icu::Normalizer2* nfc_normalizer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? nfc : nullptr;
  }();
  return instance;
}

}  // namespace

std::span<const CodePageInfo> known_code_pages() { return kCodePages; }

CodePage::CodePage(const CodePageInfo& info) : number_(info.number), name_(info.name) {
  Converter cnv = open_converter(info.icu_name);
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char byte = static_cast<char>(b);
    UChar chars[4];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_resetToUnicode(cnv.get());
    const int32_t n = ucnv_toUChars(cnv.get(), chars, 4, &byte, 1, &status);
    if (U_FAILURE(status) || n != 1) continue;
    // C1 controls would reach the printer as control bytes in some pages.
    if (chars[0] < 0xA0) continue;
    char back[4];
    status = U_ZERO_ERROR;
    ucnv_resetFromUnicode(cnv.get());
    const int32_t m = ucnv_fromUChars(cnv.get(), back, 4, chars, 1, &status);
    if (U_FAILURE(status) || m != 1 || back[0] != byte) continue;  // not a round trip
    bytes_.emplace(static_cast<char32_t>(chars[0]), static_cast<std::uint8_t>(b));
    chars_[static_cast<std::size_t>(b - 0x80)] = static_cast<char32_t>(chars[0]);
  }
}

const CodePage& CodePage::get(int number) {
  // Built once, all together, and never changed afterwards, so readers need
  // no lock.
  static const std::map<int, std::unique_ptr<const CodePage>> pages = [] {
    std::map<int, std::unique_ptr<const CodePage>> built;
    for (const CodePageInfo& info : kCodePages) {
      try {
        built.emplace(info.number, std::unique_ptr<const CodePage>(new CodePage(info)));
      } catch (const Error&) {
        // An ICU without this table: the page stays unavailable.
      }
    }
    return built;
  }();
  auto it = pages.find(number);
  if (it == pages.end()) {
    throw Error("unknown or unavailable printer code page: " + std::to_string(number));
  }
  return *it->second;
}

std::optional<std::uint8_t> CodePage::encode(char32_t c) const {
  auto it = bytes_.find(c);
  if (it == bytes_.end()) return std::nullopt;
  return it->second;
}

std::optional<char32_t> CodePage::decode(std::uint8_t byte) const {
  if (byte < 0x80 || chars_[byte - 0x80] == 0) return std::nullopt;
  return chars_[byte - 0x80];
}

TextEncoder::TextEncoder(const std::vector<int>& preference) {
  pages_.reserve(preference.size());
  for (int number : preference) pages_.push_back(&CodePage::get(number));
}

std::optional<int> TextEncoder::current_page() const {
  if (current_ == nullptr) return std::nullopt;
  return current_->number();
}

std::string TextEncoder::encode(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(utf8);
  }

  // fromUTF8 puts U+FFFD, which no page has, for each malformed sequence.
  const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = nfc_normalizer();
  icu::UnicodeString text;
  if (nfc != nullptr) text = nfc->normalize(decoded, status);
  if (nfc == nullptr || U_FAILURE(status)) text = decoded;

  std::string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const auto c = static_cast<char32_t>(text.char32At(i));
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::optional<std::uint8_t> byte;
    if (current_ != nullptr) byte = current_->encode(c);
    if (!byte) {
      for (const CodePage* page : pages_) {
        if (page == current_) continue;
        if ((byte = page->encode(c))) {
          current_ = page;
          out += commands::select_code_page(page->number());
          break;
        }
      }
    }
    out.push_back(byte ? static_cast<char>(*byte) : kSubstitute);
  }
  return out;
}

}  // namespace tillport::escpos
