#include "escpos/raster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"
#include "escpos/commands.h"

namespace tillport::escpos {
namespace {

using receipt_layout::Image;

// The source pixels an output pixel covers along one axis, with the share
// of each (shares sum to 1).
struct Span {
  int first = 0;
  std::vector<float> weights;
};

// Output pixel i covers source interval [i * scale, (i + 1) * scale).
std::vector<Span> spans(int source, int target) {
  const double scale = static_cast<double>(source) / target;
  std::vector<Span> out(static_cast<std::size_t>(target));
  for (int i = 0; i < target; ++i) {
    const double begin = i * scale;
    const double end = std::min<double>(source, (i + 1) * scale);
    const int first = static_cast<int>(std::floor(begin));
    const int last = std::min(source - 1, static_cast<int>(std::ceil(end)) - 1);
    Span& span = out[static_cast<std::size_t>(i)];
    span.first = first;
    double total = 0;
    for (int s = first; s <= last; ++s) {
      const double w = std::min<double>(end, s + 1) - std::max<double>(begin, s);
      span.weights.push_back(static_cast<float>(std::max(0.0, w)));
      total += std::max(0.0, w);
    }
    for (float& w : span.weights) w = static_cast<float>(w / total);
  }
  return out;
}

}  // namespace

Bitmap Bitmap::white(int width, int height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.bits.assign(static_cast<std::size_t>(b.stride()) * static_cast<std::size_t>(height), 0);
  return b;
}

void check_image(const Image& image) {
  if (image.width <= 0 || image.height <= 0) {
    throw Error("image has no pixels: " + std::to_string(image.width) + "x" +
                std::to_string(image.height));
  }
  const auto w = static_cast<std::size_t>(image.width);
  const auto h = static_cast<std::size_t>(image.height);
  if (w > std::numeric_limits<std::size_t>::max() / h || image.luma.size() != w * h) {
    throw Error("image data does not match its size: " + std::to_string(image.luma.size()) +
                " bytes for " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
}

int scaled_height(const Image& image, int max_width) {
  check_image(image);
  if (max_width < 1) throw Error("print width must be positive: " + std::to_string(max_width));
  if (image.width <= max_width) return image.height;
  return std::max(1, static_cast<int>(
                         std::lround(static_cast<double>(image.height) * max_width / image.width)));
}

Image scale_to_width(const Image& image, int max_width) {
  const int height = scaled_height(image, max_width);
  if (image.width <= max_width) return image;

  const int width = max_width;
  const std::vector<Span> columns = spans(image.width, width);
  const std::vector<Span> rows = spans(image.height, height);

  Image out;
  out.width = width;
  out.height = height;
  out.luma.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Rows first: blend the source rows an output row covers, then the
  // columns of that blend.
  std::vector<float> blend(static_cast<std::size_t>(image.width));
  for (int y = 0; y < height; ++y) {
    const Span& row = rows[static_cast<std::size_t>(y)];
    std::fill(blend.begin(), blend.end(), 0.0f);
    for (std::size_t k = 0; k < row.weights.size(); ++k) {
      const float w = row.weights[k];
      const std::uint8_t* src =
          &image.luma[static_cast<std::size_t>(row.first + static_cast<int>(k)) * image.width];
      for (int x = 0; x < image.width; ++x) blend[static_cast<std::size_t>(x)] += w * src[x];
    }
    std::uint8_t* dst = &out.luma[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      const Span& col = columns[static_cast<std::size_t>(x)];
      float v = 0;
      for (std::size_t k = 0; k < col.weights.size(); ++k) {
        v += col.weights[k] * blend[static_cast<std::size_t>(col.first) + k];
      }
      dst[x] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

Bitmap dither(const Image& image) {
  check_image(image);
  const int width = image.width;
  Bitmap out = Bitmap::white(width, image.height);
  // Diffused error in 1/256 grey levels, with one guard cell at each end so
  // the neighbours of the edge pixels need no test.
  std::vector<int> current(static_cast<std::size_t>(width) + 2, 0);
  std::vector<int> next(current.size(), 0);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.luma[static_cast<std::size_t>(y) * width];
    const bool forward = y % 2 == 0;
    const int step = forward ? 1 : -1;
    for (int i = 0; i < width; ++i) {
      const int x = forward ? i : width - 1 - i;
      const std::size_t c = static_cast<std::size_t>(x) + 1;  // cell of x
      const int level = row[x] * 256 + current[c];
      const bool black = level < 128 * 256;
      if (black) out.set_black(x, y);
      const int error = level - (black ? 0 : 255 * 256);
      current[c + step] += error * 7 / 16;
      next[c - step] += error * 3 / 16;
      next[c] += error * 5 / 16;
      next[c + step] += error / 16;
    }
    current.swap(next);
    std::fill(next.begin(), next.end(), 0);
  }
  return out;
}

Bitmap threshold(const Image& image, int level) {
  check_image(image);
  Bitmap out = Bitmap::white(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.luma[static_cast<std::size_t>(y) * image.width];
    for (int x = 0; x < image.width; ++x) {
      if (row[x] < level) out.set_black(x, y);
    }
  }
  return out;
}

bool has_flat_grey(const Image& image) {
  check_image(image);
  // Grey: clearly neither the paper nor the ink.
  constexpr int kLight = 208, kDark = 48;
  const int w = image.width, h = image.height;
  const auto at = [&](int x, int y) {
    return static_cast<int>(image.luma[static_cast<std::size_t>(y) * w + x]);
  };
  const double area = static_cast<double>(w) * h;
  const auto enough = static_cast<std::size_t>(area * kFlatShare);
  std::size_t flat = 0;
  for (int y = 1; y + 1 < h; ++y) {
    for (int x = 1; x + 1 < w; ++x) {
      const int v = at(x, y);
      if (v <= kDark || v >= kLight) continue;
      const int n[4] = {at(x - 1, y), at(x + 1, y), at(x, y - 1), at(x, y + 1)};
      const auto [low, high] = std::minmax_element(std::begin(n), std::end(n));
      if (*high - *low < kFlatRange && ++flat > enough) return true;
    }
  }
  return false;
}

Bitmap to_bitmap(const Image& image) {
  return has_flat_grey(image) ? dither(image) : threshold(image, kTextThreshold);
}

void write_raster(const Bitmap& bitmap, int band_rows, Sink& sink) {
  if (band_rows < 1 || band_rows > 2303) {
    throw Error("raster band height out of range: " + std::to_string(band_rows));
  }
  if (bitmap.width <= 0 || bitmap.height <= 0) return;
  const int stride = bitmap.stride();
  std::string band;
  for (int top = 0; top < bitmap.height; top += band_rows) {
    const int rows = std::min(band_rows, bitmap.height - top);
    band = commands::print_raster_image_header(stride, rows);
    const auto* first = &bitmap.bits[static_cast<std::size_t>(top) * stride];
    band.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(rows) * stride);
    sink.write(band);
  }
}

}  // namespace tillport::escpos
