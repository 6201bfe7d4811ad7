#include "escpos/barcode.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/error.h"
#include "base/log_text.h"

namespace tillport::escpos {
namespace {

constexpr std::size_t kMaxData = 255;  // n of GS k function B is one byte

[[noreturn]] void invalid(std::string_view type, std::string_view code, std::string_view why) {
  throw Error("invalid " + text::loggable(type) + " bar code \"" + text::loggable(code) +
              "\": " + std::string(why));
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// GTIN check digit (EAN, UPC): weights 3 and 1 from the right.
char check_digit(std::string_view digits) {
  int sum = 0;
  int weight = 3;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * weight;
    weight = 4 - weight;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Fixed-length GTIN: `body` digits, optionally followed by the check digit.
std::string gtin(std::string_view type, std::string_view code, std::size_t body) {
  if (!all_digits(code)) invalid(type, code, "digits only");
  if (code.size() != body && code.size() != body + 1) {
    invalid(type, code, std::to_string(body) + " or " + std::to_string(body + 1) + " digits");
  }
  if (code.size() == body + 1 && code.back() != check_digit(code.substr(0, body))) {
    invalid(type, code,
            std::string("wrong check digit, expected ") + check_digit(code.substr(0, body)));
  }
  return std::string(code);
}

// The UPC-A digits (without check digit) a UPC-E body of 6 digits stands
// for, number system 0.
std::string expand_upce(std::string_view e) {
  const char last = e[5];
  std::string a = "0";
  a += e.substr(0, 2);
  if (last <= '2') {
    a += last;
    a += "0000";
    a += e.substr(2, 3);
  } else if (last == '3') {
    a += e.substr(2, 1);
    a += "00000";
    a += e.substr(3, 2);
  } else if (last == '4') {
    a += e.substr(2, 2);
    a += "00000";
    a += e.substr(4, 1);
  } else {
    a += e.substr(2, 3);
    a += "0000";
    a += last;
  }
  return a;
}

bool compressible_to_upce(std::string_view a) {
  // Each candidate body reads its digits from where the expansion puts them.
  const std::array<std::string, 4> candidates = {
      std::string{a[1], a[2], a[8], a[9], a[10], a[3]},
      std::string{a[1], a[2], a[3], a[9], a[10], '3'},
      std::string{a[1], a[2], a[3], a[4], a[10], '4'},
      std::string{a[1], a[2], a[3], a[4], a[5], a[10]},
  };
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& e) { return expand_upce(e) == a; });
}

std::string upce(std::string_view code) {
  constexpr std::string_view type = "UPC-E";
  if (!all_digits(code)) invalid(type, code, "digits only");
  switch (code.size()) {
    case 6:
      return std::string(code);
    case 7:
    case 8: {
      if (code[0] != '0') invalid(type, code, "number system must be 0");
      if (code.size() == 8 && code[7] != check_digit(expand_upce(code.substr(1, 6)))) {
        invalid(type, code,
                std::string("wrong check digit, expected ") +
                    check_digit(expand_upce(code.substr(1, 6))));
      }
      return std::string(code);
    }
    case 11:
    case 12: {
      if (code[0] != '0') invalid(type, code, "number system must be 0");
      if (code.size() == 12 && code[11] != check_digit(code.substr(0, 11))) {
        invalid(type, code,
                std::string("wrong check digit, expected ") + check_digit(code.substr(0, 11)));
      }
      if (!compressible_to_upce(code.substr(0, 11))) {
        invalid(type, code, "this UPC-A code has no UPC-E form");
      }
      return std::string(code);
    }
    default:
      invalid(type, code, "6, 7, 8, 11 or 12 digits");
  }
}

bool code39_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         std::string_view(" $%+-./").find(c) != std::string_view::npos;
}

std::string code39(std::string_view code) {
  constexpr std::string_view type = "CODE39";
  std::string_view body = code;
  if (!code.empty() && (code.front() == '*' || code.back() == '*')) {
    if (code.size() < 3 || code.front() != '*' || code.back() != '*') {
      invalid(type, code, "\"*\" only as a start and stop pair around the code");
    }
    body = code.substr(1, code.size() - 2);
  }
  for (char c : body) {
    if (!code39_char(c)) {
      invalid(type, code, "digits, capital letters, blank and $ % + - . / only");
    }
  }
  if (body.empty()) invalid(type, code, "empty");
  return std::string(code);
}

bool codabar_start_stop(char c) { return (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd'); }

std::string codabar(std::string_view code) {
  constexpr std::string_view type = "CODABAR";
  if (code.size() < 3 || !codabar_start_stop(code.front()) || !codabar_start_stop(code.back())) {
    invalid(type, code, "start and stop characters A to D around the data");
  }
  for (char c : code.substr(1, code.size() - 2)) {
    if (!((c >= '0' && c <= '9') || std::string_view("$+-./:").find(c) != std::string_view::npos)) {
      invalid(type, code, "digits and $ + - . / : only between start and stop");
    }
  }
  return std::string(code);
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Checks a code written in the printer's CODE128 syntax: "{" escapes
// select a code set (A, B, C), shift (S), a function character (1 to 4) or
// stand for "{" itself ({{); in code set A data bytes are 0 to 95, in B 32
// to 127, in C 0 to 99 (one byte per digit pair).
void check_code128_syntax(std::string_view code) {
  constexpr std::string_view type = "CODE128";
  char set = 0;
  bool shifted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto c = static_cast<unsigned char>(code[i]);
    if (c == '{') {
      if (i + 1 == code.size()) invalid(type, code, "\"{\" at the end");
      const char e = code[++i];
      if (e == 'A' || e == 'B' || e == 'C') {
        set = e;
        continue;
      }
      if (e == 'S') {
        if (set == 'C') invalid(type, code, "no shift in code set C");
        shifted = true;
        continue;
      }
      if (e >= '1' && e <= '4') continue;
      if (e != '{') invalid(type, code, "unknown escape \"{" + std::string(1, e) + "\"");
    }
    char effective = set;
    if (shifted) effective = set == 'A' ? 'B' : 'A';
    shifted = false;
    const bool ok = (effective == 'A' && c <= 95) || (effective == 'B' && c >= 32 && c <= 127) ||
                    (effective == 'C' && c <= 99);
    if (!ok) {
      invalid(type, code,
              "byte " + std::to_string(c) + " is outside code set " + std::string(1, effective));
    }
  }
}

std::string code128(std::string_view code) {
  constexpr std::string_view type = "CODE128";
  if (code.empty()) invalid(type, code, "empty");
  if (code.size() >= 2 && code[0] == '{' && (code[1] == 'A' || code[1] == 'B' || code[1] == 'C')) {
    if (code.size() == 2) invalid(type, code, "empty");
    check_code128_syntax(code);
    return std::string(code);
  }
  std::string data = "{B";
  for (char c : code) {
    if (c < 32 || c > 126) invalid(type, code, "printable ASCII only");
    data += c;
    if (c == '{') data += c;
  }
  return data;
}

// Narrow and wide element widths in dots of the two-width symbologies at
// module width 2 to 6, as the printers draw them.
int wide_dots(int module) {
  constexpr std::array<int, 7> kWide = {0, 0, 5, 8, 10, 13, 15};
  return kWide[static_cast<std::size_t>(std::clamp(module, 2, 6))];
}

}  // namespace

std::optional<BarcodeType> parse_barcode_type(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Name {
    std::string_view key;
    BarcodeType type;
  };
  static constexpr std::array<Name, 13> kNames = {{
      {"UPCA", BarcodeType::kUpcA},
      {"UPCE", BarcodeType::kUpcE},
      {"EAN13", BarcodeType::kEan13},
      {"JAN13", BarcodeType::kEan13},
      {"EAN8", BarcodeType::kEan8},
      {"JAN8", BarcodeType::kEan8},
      {"CODE39", BarcodeType::kCode39},
      {"ITF", BarcodeType::kItf},
      {"I25", BarcodeType::kItf},
      {"CODABAR", BarcodeType::kCodabar},
      {"NW7", BarcodeType::kCodabar},
      {"CODE93", BarcodeType::kCode93},
      {"CODE128", BarcodeType::kCode128},
  }};
  for (const Name& n : kNames) {
    if (n.key == key) return n.type;
  }
  return std::nullopt;
}

std::string barcode_data(BarcodeType type, std::string_view code) {
  std::string data;
  switch (type) {
    case BarcodeType::kUpcA:
      data = gtin("UPC-A", code, 11);
      break;
    case BarcodeType::kUpcE:
      data = upce(code);
      break;
    case BarcodeType::kEan13:
      data = gtin("EAN13", code, 12);
      break;
    case BarcodeType::kEan8:
      data = gtin("EAN8", code, 7);
      break;
    case BarcodeType::kCode39:
      data = code39(code);
      break;
    case BarcodeType::kItf:
      if (code.empty() || code.size() % 2 != 0 || !all_digits(code)) {
        invalid("ITF", code, "an even number of digits");
      }
      data = std::string(code);
      break;
    case BarcodeType::kCodabar:
      data = codabar(code);
      break;
    case BarcodeType::kCode93:
      if (code.empty() || !ascii(code)) invalid("CODE93", code, "ASCII characters only");
      data = std::string(code);
      break;
    case BarcodeType::kCode128:
      data = code128(code);
      break;
  }
  if (data.size() > kMaxData) {
    throw Error("bar code too long: " + std::to_string(data.size()) + " bytes, at most " +
                std::to_string(kMaxData));
  }
  return data;
}

int barcode_dots(BarcodeType type, std::string_view data, int module) {
  const int n = module;
  const int w = wide_dots(module);
  const int count = static_cast<int>(data.size());
  switch (type) {
    case BarcodeType::kUpcA:
    case BarcodeType::kEan13:
      return 95 * n;
    case BarcodeType::kEan8:
      return 67 * n;
    case BarcodeType::kUpcE:
      return 51 * n;
    case BarcodeType::kCode39: {
      // Nine elements, three wide, per character; narrow gaps between.
      const int chars = count + (data.front() == '*' ? 0 : 2);
      return chars * (6 * n + 3 * w) + (chars - 1) * n;
    }
    case BarcodeType::kItf:
      // Two wide and three narrow per digit; start 4 narrow; stop W + 2N.
      return count * (3 * n + 2 * w) + 4 * n + w + 2 * n;
    case BarcodeType::kCodabar: {
      int dots = (count - 1) * n;
      for (char c : data) {
        const bool two_wide = (c >= '0' && c <= '9') || c == '-' || c == '$';
        dots += two_wide ? 5 * n + 2 * w : 4 * n + 3 * w;
      }
      return dots;
    }
    case BarcodeType::kCode93: {
      int symbols = 0;
      for (char c : data) {
        const bool single = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                            std::string_view(" $%+-./").find(c) != std::string_view::npos;
        symbols += single ? 1 : 2;
      }
      // Start, two check characters and stop, then the termination bar.
      return (9 * (symbols + 4) + 1) * n;
    }
    case BarcodeType::kCode128: {
      int symbols = 0;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '{') ++i;  // an escape is one symbol, "{{" included
        ++symbols;
      }
      // The first escape is the start symbol; then check symbol and stop.
      return (11 * (symbols + 1) + 13) * n;
    }
  }
  return 0;
}

}  // namespace tillport::escpos
