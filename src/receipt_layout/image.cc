#include "receipt_layout/image.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"
#include "receipt_layout/bounds.h"

namespace tillport::receipt_layout {
namespace {

// The decoder sizes some blocks from what the data claims rather than from
// the header: a PNG's compressed data is gathered in a buffer as large as
// each chunk says, and inflated into one that doubles for as long as the
// data goes on. A few hundred bytes could make it take gigabytes. While
// decode_image runs, a block larger than what the image can need is
// refused instead (stb_image then fails with "outofmem").
struct DecoderBudget {
  std::size_t largest_block = 0;  // 0: no decode running on this thread
  bool exceeded = false;
};
thread_local DecoderBudget decoder_budget;

bool within_budget(std::size_t size) {
  if (decoder_budget.largest_block == 0 || size <= decoder_budget.largest_block) return true;
  decoder_budget.exceeded = true;
  return false;
}

void* decoder_malloc(std::size_t size) { return within_budget(size) ? std::malloc(size) : nullptr; }

void* decoder_realloc(void* block, std::size_t size) {
  return within_budget(size) ? std::realloc(block, size) : nullptr;
}

// Sets this thread's budget for one decode, and lifts it however the decode ends.
class BudgetScope {
 public:
  explicit BudgetScope(std::size_t largest_block) { decoder_budget = {largest_block, false}; }
  ~BudgetScope() { decoder_budget = {}; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
};

}  // namespace
}  // namespace tillport::receipt_layout

// The decoder is compiled here, static, so that no other copy of stb_image
// in the program can clash with it; only the formats a receipt may carry
// are built in, and it allocates through the budget above.
#define STBI_MALLOC(size) tillport::receipt_layout::decoder_malloc(size)
#define STBI_REALLOC(block, size) tillport::receipt_layout::decoder_realloc(block, size)
#define STBI_FREE(block) std::free(block)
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
  // The largest block a decode of this image may need, each up to twice
  // over while a buffer grows: its pixels and their rows' filter bytes; for
  // a JPEG, one component's coefficients, two bytes a pixel over the image
  // padded to whole blocks of up to 32 x 32 pixels (a narrow image's padding
  // can outweigh its pixels); or all its data gathered in one buffer. Then
  // room for a decoder's tables.
  const bool jpeg = bytes.substr(0, 2) == "\xFF\xD8";
  const std::int64_t pixel_bytes = std::int64_t{width} * height * per_pixel + height;
  const std::int64_t coefficient_bytes =
      jpeg ? 2 * (std::int64_t{width} + 31) * (std::int64_t{height} + 31) : 0;
  const BudgetScope budget(
      2 * (static_cast<std::size_t>(std::max(pixel_bytes, coefficient_bytes)) + bytes.size()) +
      (std::size_t{1} << 20));
  std::unique_ptr<stbi_uc, StbiDeleter> pixels(
      stbi_load_from_memory(data, size, &width, &height, &channels, 0));
  if (!pixels && decoder_budget.exceeded) {
    throw Error("cannot decode image: its data needs more memory than its size allows");
  }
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
