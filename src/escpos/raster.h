// From a decoded grey image to printer raster data: scaling to the print
// width, error-diffusion dithering to one bit per dot, and GS v 0 bands.
#pragma once

#include <cstdint>
#include <vector>

#include "escpos/sink.h"
#include "receipt_layout/image.h"

namespace tillport::escpos {

// One bit per dot, rows padded to whole bytes with white. The first dot of a
// row is the most significant bit of its first byte; 1 prints black.
struct Bitmap {
  int width = 0;                   // dots
  int height = 0;                  // rows
  std::vector<std::uint8_t> bits;  // height * stride() bytes

  int stride() const { return (width + 7) / 8; }
  bool black(int x, int y) const {
    return (bits[static_cast<std::size_t>(y) * stride() + x / 8] >> (7 - x % 8)) & 1;
  }
  void set_black(int x, int y) {
    bits[static_cast<std::size_t>(y) * stride() + x / 8] |=
        static_cast<std::uint8_t>(0x80 >> (x % 8));
  }
  // A white bitmap of that size.
  static Bitmap white(int width, int height);
};

// Throws tillport::Error unless the image has a positive width and height
// and exactly width * height bytes.
void check_image(const receipt_layout::Image& image);

// `image` itself when it is at most `max_width` wide; otherwise the image
// scaled to `max_width` with its aspect kept (height rounded, at least 1),
// each new pixel the area-weighted mean of the pixels it covers. Throws as
// check_image for a malformed image or when `max_width` < 1.
receipt_layout::Image scale_to_width(const receipt_layout::Image& image, int max_width);

// The height `image` prints at once scale_to_width has fitted it to
// `max_width`, computed from its size alone. Throws as scale_to_width.
int scaled_height(const receipt_layout::Image& image, int max_width);

// Floyd-Steinberg error diffusion in serpentine order: black where the grey
// level plus the diffused error is below the middle. Pure white and pure
// black pixels stay exactly so. Throws as check_image.
Bitmap dither(const receipt_layout::Image& image);

// Black where the grey level is below `level`, white elsewhere. Throws as
// check_image.
Bitmap threshold(const receipt_layout::Image& image, int level);

// Whether `image` holds areas of flat grey (a photograph, a shaded logo),
// which only dithering can print, rather than black marks on white (text,
// rules, bar codes) whose grey pixels are the blur of their edges, as a
// browser's anti-aliasing and JPEG leave them. A grey pixel counts as flat
// when its four neighbours differ from each other by less than
// kFlatRange levels; the image has flat grey when such pixels cover more
// than kFlatShare of it. Throws as check_image.
inline constexpr int kFlatRange = 48;
inline constexpr double kFlatShare = 0.02;
bool has_flat_grey(const receipt_layout::Image& image);

// The threshold a picture of text prints with: above the middle, so that
// the thin anti-aliased strokes of small type stay whole.
inline constexpr int kTextThreshold = 160;

// One bit per dot chosen from the image itself: dithered when it has flat
// grey, else thresholded at kTextThreshold, which prints the edges of
// letters crisp instead of as a scatter of dots. Throws as check_image.
Bitmap to_bitmap(const receipt_layout::Image& image);

// Sends `bitmap` as GS v 0 commands of at most `band_rows` rows each (1 to
// 2303), one Sink::write per band. An empty bitmap sends nothing. Errors of
// the sink propagate; bands already written stay written.
void write_raster(const Bitmap& bitmap, int band_rows, Sink& sink);

}  // namespace tillport::escpos
