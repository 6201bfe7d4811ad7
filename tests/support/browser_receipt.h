// A receipt as the point of sale's browser draws it before it sends it as
// a JPEG: black type and rules on white paper, a symbol (a QR code, a bar
// code) pasted in, and everything softened by anti-aliasing, so that the
// edges of every mark are grey. Header-only and made of plain pixels: the
// caller encodes it (a JPEG adds its own fringe) with the encoder it links.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tillport::test_support {

struct GreyPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // 0 black, 255 white

  std::uint8_t& at(int x, int y) { return luma[static_cast<std::size_t>(y) * width + x]; }
};

// A symbol to paste: `modules` x `modules` cells, true for black.
struct Symbol {
  int modules = 0;
  std::vector<bool> black;
};

// `width` x `height` of receipt: lines of glyph-like strokes 12 x 20 dots
// with a rule every few lines, `symbol` pasted in the middle of the lower
// part at `module_dots` dots a module (with its quiet zone of four
// modules), then blurred over 3 x 3 dots as a browser's anti-aliasing does.
// The same arguments always give the same picture.
inline GreyPicture browser_receipt(int width, int height, const Symbol& symbol = {},
                                   int module_dots = 4) {
  GreyPicture sharp{width, height,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 255)};
  std::uint32_t seed = 17;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  const auto fill = [&](int x0, int y0, int w, int h) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) sharp.at(x, y) = 0;
    }
  };
  const int symbol_dots = (symbol.modules + 8) * module_dots;
  const int text_end = symbol.modules > 0 ? height - symbol_dots - 40 : height - 20;
  int line = 0;
  for (int top = 24; top + 20 < text_end; top += 30, ++line) {
    if (line % 6 == 5) {
      fill(24, top + 10, width - 48, 1);  // a rule under a block of lines
      continue;
    }
    const int glyphs = 10 + static_cast<int>(next() % 28);
    for (int g = 0; g < glyphs && 24 + g * 12 + 10 < width - 24; ++g) {
      if (next() % 7 == 0) continue;  // a blank between words
      const int x = 24 + g * 12;
      // Two or three strokes two dots thick, as small type has.
      fill(x + static_cast<int>(next() % 8), top, 2, 20);
      fill(x, top + static_cast<int>(next() % 18), 10, 2);
      if (next() % 2 == 0) fill(x + static_cast<int>(next() % 8), top + 4, 2, 12);
    }
  }
  if (symbol.modules > 0) {
    const int left = (width - symbol_dots) / 2 + 4 * module_dots;
    const int top = height - symbol_dots - 20 + 4 * module_dots;
    for (int my = 0; my < symbol.modules; ++my) {
      for (int mx = 0; mx < symbol.modules; ++mx) {
        if (symbol.black[static_cast<std::size_t>(my) * symbol.modules + mx]) {
          fill(left + mx * module_dots, top + my * module_dots, module_dots, module_dots);
        }
      }
    }
  }
  GreyPicture soft = sharp;
  for (int y = 1; y + 1 < height; ++y) {
    for (int x = 1; x + 1 < width; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) sum += sharp.at(x + dx, y + dy);
      }
      // The centre counts double: the mark itself stays darker than its fringe.
      sum += sharp.at(x, y);
      soft.at(x, y) = static_cast<std::uint8_t>(sum / 10);
    }
  }
  return soft;
}

// A photograph-like picture: smooth grey gradients and soft shapes with a
// little noise, the content only dithering prints.
inline GreyPicture photograph(int width, int height) {
  GreyPicture out{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  std::uint32_t seed = 5;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>((seed >> 24) % 17) - 8;
      const int v = 40 + 170 * x / width + 30 * ((x / 40 + y / 40) % 2) + noise;
      out.at(x, y) = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return out;
}

}  // namespace tillport::test_support
