// The printer as the receipt renderer sees it. The renderer knows nothing
// else of the device: an ESC/POS connection implements this, and tests use
// a recording printer.
#pragma once

#include <string_view>

#include "receipt_layout/image.h"

namespace tillport::receipt_layout {

// Integer codes of the QR operation's error-correction and model arguments.
inline constexpr int kQrEcL = 0;
inline constexpr int kQrEcM = 1;
inline constexpr int kQrEcQ = 2;
inline constexpr int kQrEcH = 3;
inline constexpr int kQrModel1 = 1;
inline constexpr int kQrModel2 = 2;
inline constexpr int kQrMicro = 3;

// All operations run on the caller's thread and throw (a tillport::Error or
// a std::exception) when the device or the arguments fail; output already
// sent stays sent.
class Printer {
 public:
  virtual ~Printer() = default;

  // Column count of font "a" or "b" in the printer's profile.
  virtual int profile_columns(std::string_view font) const = 0;

  // Bytes passed through unchanged (style commands, LF, spaces).
  virtual void raw(std::string_view bytes) = 0;
  // UTF-8 text, converted to the printer's code page.
  virtual void text(std::string_view utf8) = 0;
  virtual void image(const Image& image) = 0;
  // `type` is a barcode type name such as "EAN13"; an unknown type or
  // content the type cannot encode throws.
  virtual void barcode(std::string_view code, std::string_view type) = 0;
  // `ec` and `model` take the kQr* codes; `impl` names the image method of
  // a non-native code ("bitImageRaster" by default).
  virtual void qr(std::string_view content, int ec, int size, int model, bool native, bool center,
                  std::string_view impl) = 0;
  // Full cut, or a partial cut when `partial`.
  virtual void cut(bool partial) = 0;
  // Pulse on connector pin 2 or 5.
  virtual void cashdraw(int pin) = 0;
};

}  // namespace tillport::receipt_layout
