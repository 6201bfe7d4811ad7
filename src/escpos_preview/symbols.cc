#include "escpos_preview/symbols.h"

#include <qrencode.h>
#include <zint.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace tillport::escpos_preview {

namespace {

struct ZintDelete {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

Symbol failed(std::string why) {
  Symbol s;
  s.error = std::move(why);
  return s;
}

// The text a CODE128 command's data stands for.
std::string code128_text(std::string_view data) {
  std::string out;
  char set = 'B';
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '{' && i + 1 < data.size()) {
      const char next = data[++i];
      switch (next) {
        case 'A':
        case 'B':
        case 'C':
          set = next;
          break;
        case '{':
          out += '{';
          break;
        default:  // function characters and the shift carry no text
          break;
      }
      continue;
    }
    if (set == 'C') {
      const auto value = static_cast<unsigned char>(c);
      if (value > 99) return {};
      out += static_cast<char>('0' + value / 10);
      out += static_cast<char>('0' + value % 10);
    } else {
      out += c;
    }
  }
  return out;
}

// Why a printer refuses the data of bar code system `system` (0 to 8), or
// empty when it prints it. `function_b` tells GS k's second form, whose
// rules differ for UPC-E. Only data that passes reaches libzint, whose
// bitmap writer overruns its own buffer on data a printer never takes (an
// EAN or UPC with a "+" add-on): what zint is given stays within the
// printer's character sets and lengths.
std::string refusal(int system, bool function_b, std::string_view data) {
  const auto all_of = [&](std::string_view allowed) {
    return std::all_of(data.begin(), data.end(),
                       [&](char c) { return allowed.find(c) != std::string_view::npos; });
  };
  const std::string_view digits = "0123456789";
  const auto digits_only = [&](std::initializer_list<std::size_t> lengths) -> std::string {
    if (std::find(lengths.begin(), lengths.end(), data.size()) == lengths.end()) {
      return "wrong number of digits for the bar code type";
    }
    if (!all_of(digits)) return "only digits make this bar code type";
    return {};
  };
  // Printers take at most 255 bytes (function B's length byte); the bars of
  // that many characters are far wider than any paper.
  if (data.size() > 255) return "more data than a bar code holds";
  if (data.empty()) return "empty bar code";
  switch (system) {
    case 0:
      return digits_only({11, 12});
    case 1: {
      std::string why = function_b ? digits_only({6, 7, 8, 11, 12}) : digits_only({11, 12});
      // The forms longer than six digits carry the number system, always 0.
      if (why.empty() && data.size() > 6 && data.front() != '0') why = "UPC-E must start with 0";
      return why;
    }
    case 2:
      return digits_only({12, 13});
    case 3:
      return digits_only({7, 8});
    case 4: {
      std::string_view inner = data;
      if (inner.size() >= 2 && inner.front() == '*' && inner.back() == '*') {
        inner = inner.substr(1, inner.size() - 2);
      }
      if (inner.empty()) return "empty bar code";
      if (inner.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%+-./") !=
          std::string_view::npos) {
        return "a character CODE39 lacks";
      }
      return {};
    }
    case 5:
      if (data.size() % 2 != 0) return "ITF takes an even number of digits";
      if (!all_of(digits)) return "only digits make this bar code type";
      return {};
    case 6: {
      const auto start_stop = [](char c) {
        return (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
      };
      if (data.size() < 2 || !start_stop(data.front()) || !start_stop(data.back())) {
        return "CODABAR starts and ends with A to D";
      }
      if (data.substr(1, data.size() - 2).find_first_not_of("0123456789$+-./:") !=
          std::string_view::npos) {
        return "a character CODABAR lacks";
      }
      return {};
    }
    case 7:
    case 8:
      if (!std::all_of(data.begin(), data.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return "a byte above 127 in the bar code data";
      }
      if (system == 8 && (data.size() < 2 || data[0] != '{' || data[1] < 'A' || data[1] > 'C')) {
        return "CODE128 data starts with a code set: {A, {B or {C";
      }
      return {};
    default:
      return "unknown";
  }
}

}  // namespace

Symbol barcode_symbol(int m, std::string_view data) {
  const bool function_b = m >= 65;
  const int system = function_b ? m - 65 : m;
  if (m < 0 || system > 8 || (!function_b && system > 6)) {
    return failed("bar code system " + std::to_string(m) + " is unknown");
  }
  if (std::string why = refusal(system, function_b, data); !why.empty()) return failed(why);
  std::string text(data);
  int symbology = 0;
  switch (system) {
    case 0:
      symbology = BARCODE_UPCA;
      break;
    case 1:
      symbology = BARCODE_UPCE;
      break;
    case 2:
    case 3:
      symbology = BARCODE_EANX;
      break;
    case 4:
      symbology = BARCODE_CODE39;
      // The printers add the start and stop characters when they are missing.
      if (text.size() >= 2 && text.front() == '*' && text.back() == '*') {
        text = text.substr(1, text.size() - 2);
      }
      break;
    case 5:
      symbology = BARCODE_C25INTER;
      break;
    case 6:
      symbology = BARCODE_CODABAR;
      for (char& c : text) {
        if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
      }
      break;
    case 7:
      symbology = BARCODE_CODE93;
      break;
    default:
      symbology = BARCODE_CODE128;
      text = code128_text(data);
      break;
  }
  if (text.empty()) return failed("empty bar code");

  std::unique_ptr<zint_symbol, ZintDelete> symbol(ZBarcode_Create());
  if (!symbol) return failed("libzint could not start");
  symbol->symbology = symbology;
  symbol->input_mode = DATA_MODE;
  symbol->show_hrt = 0;
  symbol->scale = 0.5f;  // one pixel per module
  // zint's own default height, though only the top row is read: at a
  // height of one module its bitmap writer overran its buffer (with an
  // add-on), so the symbol is asked for as zint draws it by default.
  symbol->output_options = OUT_BUFFER_INTERMEDIATE | BARCODE_NO_QUIET_ZONES;
  const int status =
      ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()), 0);
  if (status >= ZINT_ERROR) return failed(symbol->errtxt);
  if (symbol->bitmap == nullptr || symbol->bitmap_width <= 0 || symbol->bitmap_height <= 0) {
    return failed("libzint drew nothing");
  }

  Symbol out;
  out.width = symbol->bitmap_width;
  out.height = 1;
  out.dark.resize(static_cast<std::size_t>(out.width));
  // The top row crosses every bar (guard bars only reach further down).
  for (int x = 0; x < out.width; ++x) out.dark[x] = symbol->bitmap[x] == '1' ? 1 : 0;
  // The HRI of the EAN and UPC types shows the check digit too, as zint
  // computed it; the others show the data.
  if (symbology == BARCODE_EANX || symbology == BARCODE_UPCA || symbology == BARCODE_UPCE) {
    std::unique_ptr<zint_symbol, ZintDelete> with_text(ZBarcode_Create());
    with_text->symbology = symbology;
    with_text->input_mode = DATA_MODE;
    if (ZBarcode_Encode(with_text.get(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) < ZINT_ERROR) {
      out.hri = reinterpret_cast<const char*>(with_text->text);
    }
  }
  if (out.hri.empty()) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
        out.hri += c;
      }
    }
  }
  return out;
}

Symbol qr_symbol(int model, int ec, std::string_view data) {
  if (data.empty()) return failed("no QR code data stored");
  if (ec < 48 || ec > 51) ec = 48;
  const auto level = static_cast<QRecLevel>(ec - 48);
  QRcode* code = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const int size = static_cast<int>(data.size());
  if (model == 51) {
    for (int version = 1; version <= 4 && code == nullptr; ++version) {
      code =
          QRcode_encodeDataMQR(size, bytes, version, level == QR_ECLEVEL_H ? QR_ECLEVEL_Q : level);
    }
  } else {
    code = QRcode_encodeData(size, bytes, 0, level);
  }
  if (code == nullptr) return failed("QR code data too long for the symbol");
  std::unique_ptr<QRcode, QrFree> owned(code);
  Symbol out;
  out.width = code->width;
  out.height = code->width;
  out.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = code->data[i] & 1;
  return out;
}

}  // namespace tillport::escpos_preview
