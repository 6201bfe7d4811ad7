#include "receipt_layout/image.h"

#include <array>
#include <climits>
#include <memory>
#include <string>

#include "base/error.h"
#include "receipt_layout/bounds.h"

// The decoder is compiled here, static, so that no other copy of stb_image
// in the program can clash with it; only the formats a receipt may carry
// are built in.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tillport::receipt_layout {

namespace {

struct StbiDeleter {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// White paper under a pixel of `alpha` coverage.
std::uint8_t over_white(unsigned value, unsigned alpha) {
  return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

}  // namespace

Image decode_image(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw Error("image data too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(data, size, &width, &height, &channels) == 0) {
    throw Error(std::string("cannot decode image: ") + stbi_failure_reason());
  }
  if (width <= 0 || height <= 0 || std::int64_t{width} * std::int64_t{height} > kMaxImagePixels) {
    throw Error("image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels (limit " + std::to_string(kMaxImagePixels) + ")");
  }
  // The header alone tells how much the decoder will allocate, even for
  // data that ends right after it (missing pixel data decodes as zeros).
  const bool gif = bytes.substr(0, 4) == "GIF8";
  const int depth = stbi_is_16_bit_from_memory(data, size) ? 2 : 1;
  const std::int64_t per_pixel = gif ? 9 : std::int64_t{channels} * depth;
  if (std::int64_t{width} * height * per_pixel > kMaxImageDecodeBytes) {
    throw Error("image too large to decode: " + std::to_string(width) + "x" +
                std::to_string(height) + " pixels of " + std::to_string(per_pixel) +
                " bytes (limit " + std::to_string(kMaxImageDecodeBytes) + " bytes)");
  }
  std::unique_ptr<stbi_uc, StbiDeleter> pixels(
      stbi_load_from_memory(data, size, &width, &height, &channels, 0));
  if (!pixels) throw Error(std::string("cannot decode image: ") + stbi_failure_reason());
  if (width <= 0 || height <= 0 || std::int64_t{width} * std::int64_t{height} > kMaxImagePixels) {
    throw Error("image too large");
  }

  Image image;
  image.width = width;
  image.height = height;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  image.luma.resize(count);
  const stbi_uc* p = pixels.get();
  for (std::size_t i = 0; i < count; ++i, p += channels) {
    switch (channels) {
      case 1:
        image.luma[i] = p[0];
        break;
      case 2:
        image.luma[i] = over_white(p[0], p[1]);
        break;
      case 3:
        image.luma[i] = luma(p[0], p[1], p[2]);
        break;
      default:
        image.luma[i] =
            luma(over_white(p[0], p[3]), over_white(p[1], p[3]), over_white(p[2], p[3]));
        break;
    }
  }
  return image;
}

}  // namespace tillport::receipt_layout
