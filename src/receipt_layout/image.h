// Decoded raster images as the receipt renderer hands them to a printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace tillport::receipt_layout {

// An 8-bit grey image, row-major, `width` * `height` bytes in `luma`;
// 0 is black, 255 white. Transparent pixels are composed on white paper.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;

  std::size_t byte_size() const { return luma.size(); }
};

// Decodes the base64 of an image source (see base64::decode).
inline std::string decode_base64(std::string_view text) { return base64::decode(text); }

// Decodes a PNG, JPEG, GIF (first frame) or BMP image, the format detected
// from the data, into grey: alpha is composed onto white, colour turned into
// luma (ITU-R 601). Throws tillport::Error when the data is not such an
// image, or when its header announces more than kMaxImagePixels pixels or
// more than kMaxImageDecodeBytes of decoder memory (bounds.h), which is
// checked before any pixel is decoded, or when its data would make the
// decoder take a block larger than twice what the pixels (for a JPEG, its
// coefficients) and the data themselves need: compressed data that
// inflates far past the pixels, a chunk that claims more than there is.
// Safe to call from any thread.
Image decode_image(std::string_view bytes);

}  // namespace tillport::receipt_layout
