// Arbitrary client-controlled input through the encoder's operations: text
// of any bytes, bar code content and type names, QR content, and small
// images of any size and data. Each must either produce bytes or throw
// tillport::Error, never crash; the text and raster output must keep their
// framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "escpos/escpos_printer.h"

namespace {

using tillport::escpos::EscposPrinter;
using tillport::escpos::StringSink;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  StringSink sink;
  EscposPrinter printer(sink);
  try {
    switch (mode) {
      case 0: {
        printer.text(rest);
        // Every character prints as something, if only "?".
        check(sink.bytes().size() >= rest.size() / 4);
        break;
      }
      case 1: {
        const auto split = rest.find('\n');
        const std::string_view type = rest.substr(0, split);
        const std::string_view code =
            split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
        printer.barcode(code, type);
        const std::string& out = sink.bytes();
        // GS k m n: n counts exactly the data that follows.
        const auto k = out.find("\x1dk");
        check(k != std::string::npos && k + 4 <= out.size());
        check(static_cast<unsigned char>(out[k + 3]) == out.size() - k - 4);
        break;
      }
      case 2: {
        const auto control = static_cast<unsigned char>(rest[0]);
        printer.qr(rest.substr(1), control % 5, 1 + control % 4, 1 + (control >> 4) % 3,
                   (control & 8) != 0, true, "bitImageRaster");
        break;
      }
      case 3: {
        if (rest.size() < 2) return 0;
        tillport::receipt_layout::Image image;
        image.width = 1 + static_cast<unsigned char>(rest[0]) * 4;  // up to 1021: some get scaled
        image.height = 1 + static_cast<unsigned char>(rest[1]) % 64;
        rest.remove_prefix(2);
        image.luma.assign(rest.begin(), rest.end());
        // Mostly the right size, repeating the data; sometimes not.
        if ((data[0] & 4) == 0 && !rest.empty()) {
          image.luma.resize(static_cast<std::size_t>(image.width) * image.height);
          for (std::size_t i = rest.size(); i < image.luma.size(); ++i) {
            image.luma[i] = image.luma[i % rest.size()];
          }
        }
        printer.image(image);
        break;
      }
    }
  } catch (const tillport::Error&) {
  }
  return 0;
}
