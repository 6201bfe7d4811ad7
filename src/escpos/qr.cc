#include "escpos/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "escpos/commands.h"
#include "receipt_layout/printer.h"

namespace tillport::escpos {
namespace {

namespace rl = receipt_layout;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using Symbol = std::unique_ptr<QRcode, QrFree>;

void check_arguments(std::string_view content, int ec, int size, int model) {
  if (ec < rl::kQrEcL || ec > rl::kQrEcH) {
    throw Error("QR error correction code must be 0 to 3, not " + std::to_string(ec));
  }
  if (model != rl::kQrModel1 && model != rl::kQrModel2 && model != rl::kQrMicro) {
    throw Error("QR model code must be 1, 2 or 3, not " + std::to_string(model));
  }
  if (size < 1 || size > 16) {
    throw Error("QR module size must be 1 to 16, not " + std::to_string(size));
  }
  if (content.empty()) throw Error("QR code content is empty");
}

// The symbol libqrencode makes of `content`, in the smallest version that
// holds it, with the segment modes (numeric, alphanumeric, bytes) chosen as
// the printers choose them.
Symbol encode(std::string_view content, int ec, int model) {
  const auto level = static_cast<QRecLevel>(ec);
  const std::string text(content);
  const bool has_nul = text.find('\0') != std::string::npos;
  errno = 0;
  QRcode* code = nullptr;
  if (model == rl::kQrMicro) {
    if (ec == rl::kQrEcH) throw Error("micro QR codes have no error correction level H");
    for (int version = 1; version <= 4 && code == nullptr; ++version) {
      code = has_nul ? QRcode_encodeDataMQR(static_cast<int>(text.size()),
                                            reinterpret_cast<const unsigned char*>(text.data()),
                                            version, level)
                     : QRcode_encodeStringMQR(text.c_str(), version, level, QR_MODE_8, 1);
    }
  } else {
    code = has_nul
               ? QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.data()), 0, level)
               : QRcode_encodeString(text.c_str(), 0, level, QR_MODE_8, 1);
  }
  if (code == nullptr) {
    if (errno == ERANGE || model == rl::kQrMicro) {
      throw Error("QR code content too long for the symbol: " + std::to_string(content.size()) +
                  " bytes");
    }
    throw Error(std::string("QR code encoding failed: ") + std::strerror(errno));
  }
  return Symbol(code);
}

}  // namespace

std::string qr_native_commands(std::string_view content, int ec, int size, int model) {
  check_arguments(content, ec, size, model);
  encode(content, ec, model);  // capacity check only
  std::string out = commands::qr_select_model(48 + model);
  out += commands::qr_set_module_size(size);
  out += commands::qr_select_error_correction(48 + ec);
  out += commands::qr_store(content);
  out += commands::qr_print();
  return out;
}

Bitmap qr_bitmap(std::string_view content, int ec, int size, int model, int max_width) {
  check_arguments(content, ec, size, model);
  const Symbol symbol = encode(content, ec, model);
  const int modules = symbol->width;
  const int quiet = model == rl::kQrMicro ? 2 : 4;
  const int span = modules + 2 * quiet;
  const int module = std::min(size, max_width / span);
  if (module < 1) {
    throw Error("QR code too large for the print width: " + std::to_string(span) + " modules in " +
                std::to_string(max_width) + " dots");
  }
  Bitmap out = Bitmap::white(span * module, span * module);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if ((symbol->data[my * modules + mx] & 1) == 0) continue;
      for (int dy = 0; dy < module; ++dy) {
        for (int dx = 0; dx < module; ++dx) {
          out.set_black((quiet + mx) * module + dx, (quiet + my) * module + dy);
        }
      }
    }
  }
  return out;
}

}  // namespace tillport::escpos
