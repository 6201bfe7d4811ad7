// Decoded raster images as the receipt renderer hands them to a printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillport::receipt_layout {

// An 8-bit grey image, row-major, `width` * `height` bytes in `luma`;
// 0 is black, 255 white. Transparent pixels are composed on white paper.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;

  std::size_t byte_size() const { return luma.size(); }
};

}  // namespace tillport::receipt_layout
