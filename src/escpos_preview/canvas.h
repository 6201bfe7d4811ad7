// The paper of a preview: a grey image of fixed width that grows downward
// as the printer feeds, up to a bound, and counts the pixels drawn so that
// a job's drawing work stays bounded however its commands overprint.
//
// Grey levels: 0 is black ink, 255 bare paper. Drawing is clipped to the
// paper: a call may name any coordinates.
#pragma once

#include <cstdint>
#include <vector>

namespace tillport::escpos_preview {

inline constexpr std::uint8_t kPaper = 255;
inline constexpr std::uint8_t kInk = 0;

class Canvas {
 public:
  // `width` >= 1 dots; at most `max_rows` rows ever exist; at most
  // `pixel_budget` pixels are drawn over the canvas's life.
  Canvas(int width, int max_rows, long long pixel_budget);

  int width() const { return width_; }
  int height() const { return height_; }
  int max_rows() const { return max_rows_; }

  // Makes rows [0, rows) exist, the new ones bare paper. Returns false, and
  // makes every allowed row exist, when `rows` is more than max_rows().
  bool extend_to(int rows);

  // False once the pixel budget is spent; drawing calls then do nothing.
  bool within_budget() const { return drawn_ < pixel_budget_; }

  // Ink laid over what is there: the pixel keeps the darker of the two.
  void darken(int x, int y, std::uint8_t grey);
  // The pixel becomes at least as light as `grey` (white print on a black
  // reverse background).
  void lighten(int x, int y, std::uint8_t grey);
  // The rectangle becomes `grey`, whatever it was.
  void fill(int x, int y, int w, int h, std::uint8_t grey);

  std::uint8_t at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  std::vector<std::uint8_t> take_pixels();

 private:
  bool inside(int x, int y) const { return x >= 0 && x < width_ && y >= 0 && y < height_; }
  std::uint8_t& pixel(int x, int y) { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

  const int width_;
  const int max_rows_;
  const long long pixel_budget_;
  long long drawn_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace tillport::escpos_preview
