// Arbitrary receipt markup, rendered onto a printer that only counts what
// it is sent. A document may fail with an exception; it may not crash,
// hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "receipt_layout/layout.h"

namespace {

using tillport::receipt_layout::Image;
using tillport::receipt_layout::Layout;
using tillport::receipt_layout::Printer;

class CountingPrinter : public Printer {
 public:
  int profile_columns(std::string_view font) const override { return font == "b" ? 56 : 42; }
  void raw(std::string_view bytes) override { bytes_ += bytes.size(); }
  void text(std::string_view utf8) override { bytes_ += utf8.size(); }
  void image(const Image& image) override { bytes_ += image.byte_size(); }
  void barcode(std::string_view code, std::string_view type) override {
    bytes_ += code.size() + type.size();
  }
  void qr(std::string_view content, int, int, int, bool, bool, std::string_view impl) override {
    bytes_ += content.size() + impl.size();
  }
  void cut(bool) override { ++bytes_; }
  void cashdraw(int) override { ++bytes_; }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markup(reinterpret_cast<const char*>(data), size);
  try {
    CountingPrinter printer;
    Layout(markup).format(printer, [](std::string_view) {});
  } catch (const std::exception&) {
  }
  return 0;
}
