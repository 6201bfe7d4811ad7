// A printer that only counts what it is sent, for the benchmark and the
// fuzz target of the receipt renderer. Header-only: the fuzz build compiles
// its few sources itself and links no test library.
#pragma once

#include <cstddef>
#include <string_view>

#include "receipt_layout/printer.h"

namespace tillport::test_support {

class CountingPrinter : public receipt_layout::Printer {
 public:
  int profile_columns(std::string_view font) const override { return font == "b" ? 56 : 42; }
  void raw(std::string_view bytes) override { bytes_ += bytes.size(); }
  void text(std::string_view utf8) override { bytes_ += utf8.size(); }
  void image(const receipt_layout::Image& image) override { bytes_ += image.byte_size(); }
  void barcode(std::string_view code, std::string_view type) override {
    bytes_ += code.size() + type.size();
  }
  void qr(std::string_view content, int, int, int, bool, bool, std::string_view impl) override {
    bytes_ += content.size() + impl.size();
  }
  void cut(bool) override { ++bytes_; }
  void cashdraw(int) override { ++bytes_; }

  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace tillport::test_support
