#include "escpos_preview/symbols.h"

#include <qrencode.h>
#include <zint.h>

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

}  // namespace

Symbol barcode_symbol(int m, std::string_view data) {
  const int system = m >= 65 ? m - 65 : m;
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
    case 8:
      symbology = BARCODE_CODE128;
      text = code128_text(data);
      break;
    default:
      return failed("bar code system " + std::to_string(m) + " is unknown");
  }
  if (m < 65 && system > 6) return failed("bar code system " + std::to_string(m) + " is unknown");
  if ((system == 2 && text.size() > 13) || (system == 3 && text.size() > 8)) {
    return failed("too many digits for the bar code type");
  }
  if (text.empty()) return failed("empty bar code");

  std::unique_ptr<zint_symbol, ZintDelete> symbol(ZBarcode_Create());
  if (!symbol) return failed("libzint could not start");
  symbol->symbology = symbology;
  symbol->input_mode = DATA_MODE;
  symbol->show_hrt = 0;
  symbol->scale = 0.5f;  // one pixel per module
  symbol->height = 1.0f;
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
