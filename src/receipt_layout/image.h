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

// Decodes base64 text. Characters outside the alphabet (spaces, line
// breaks...) are skipped, and so is a "=" that cannot be padding; the data
// ends at the padding that completes a group of four, and whatever follows
// is ignored. Throws tillport::Error when the data characters end with an
// incomplete group that lacks its padding ("incorrect padding").
std::string decode_base64(std::string_view text);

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
