#include "escpos_preview/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "base/error.h"

namespace tillport::escpos_preview {

namespace {

// What the callbacks share with write_image(); plain data, since libpng
// leaves its frames by longjmp.
struct Output {
  std::string* bytes;
  char error[200];
};

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    out->bytes->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    failed = true;
  }
  if (failed) png_error(png, "out of memory");
}

void flush(png_structp) {}

void record_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<Output*>(png_get_error_ptr(png));
  std::strncpy(out->error, message, sizeof out->error - 1);
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// The libpng calls, in a frame that holds no object with a destructor, so
// that its error jump skips nothing. False on failure, the reason in
// `out.error`.
bool write_image(png_structp png, png_infop info, Output& out, int width, int height,
                 const std::uint8_t* pixels, const std::uint8_t* blank) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, append, flush);
  // Receipts are mostly blank paper and black ink, which compress well at
  // the fastest setting and without row filters; both halve the time the
  // printer's worker spends here against zlib's default, for a file a few
  // per cent larger.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height == 0 ? 1 : height), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (height == 0) {
    png_write_row(png, blank);
  } else {
    for (int y = 0; y < height; ++y) {
      png_write_row(png, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width));
    }
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::string encode_png(int width, int height, const std::vector<std::uint8_t>& pixels) {
  if (width < 1 || height < 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    throw Error("PNG encoding failed: the image size does not match its pixels");
  }
  const std::vector<std::uint8_t> blank(static_cast<std::size_t>(width), 255);
  std::string bytes;
  Output out{&bytes, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, record_error, ignore_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  const bool written =
      info != nullptr && write_image(png, info, out, width, height, pixels.data(), blank.data());
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!written) {
    throw Error(std::string("PNG encoding failed: ") +
                (out.error[0] != '\0' ? out.error : "libpng could not start"));
  }
  return bytes;
}

}  // namespace tillport::escpos_preview
