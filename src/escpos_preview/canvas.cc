#include "escpos_preview/canvas.h"

#include <algorithm>

namespace tillport::escpos_preview {

Canvas::Canvas(int width, int max_rows, long long pixel_budget)
    : width_(std::max(width, 1)), max_rows_(std::max(max_rows, 1)), pixel_budget_(pixel_budget) {}

bool Canvas::extend_to(int rows) {
  const bool fits = rows <= max_rows_;
  rows = std::min(rows, max_rows_);
  if (rows > height_) {
    height_ = rows;
    pixels_.resize(static_cast<std::size_t>(height_) * width_, kPaper);
  }
  return fits;
}

void Canvas::darken(int x, int y, std::uint8_t grey) {
  if (!inside(x, y) || !within_budget()) return;
  ++drawn_;
  std::uint8_t& p = pixel(x, y);
  p = std::min(p, grey);
}

void Canvas::lighten(int x, int y, std::uint8_t grey) {
  if (!inside(x, y) || !within_budget()) return;
  ++drawn_;
  std::uint8_t& p = pixel(x, y);
  p = std::max(p, grey);
}

void Canvas::fill(int x, int y, int w, int h, std::uint8_t grey) {
  const int x0 = std::max(x, 0);
  const int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(x) + w, width_));
  const int y0 = std::max(y, 0);
  const int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(y) + h, height_));
  if (x0 >= x1 || y0 >= y1 || !within_budget()) return;
  drawn_ += static_cast<long long>(x1 - x0) * (y1 - y0);
  for (int row = y0; row < y1; ++row) {
    std::fill_n(pixels_.begin() + static_cast<std::ptrdiff_t>(row) * width_ + x0, x1 - x0, grey);
  }
}

std::vector<std::uint8_t> Canvas::take_pixels() {
  std::vector<std::uint8_t> out = std::move(pixels_);
  pixels_.clear();
  height_ = 0;
  return out;
}

}  // namespace tillport::escpos_preview
