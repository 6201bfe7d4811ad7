// PNG files of grey images, written with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tillport::escpos_preview {

// The 8-bit grey PNG of a `width` x `height` image (row-major, `pixels`
// holding width * height bytes). An image with no rows is written one
// white row high, since PNG has no empty images. Throws tillport::Error
// when the sizes disagree or libpng fails.
std::string encode_png(int width, int height, const std::vector<std::uint8_t>& pixels);

}  // namespace tillport::escpos_preview
