// The printer's two resident fonts drawn with FreeType from DejaVu Sans
// Mono: font A in cells of 12 x 24 dots and font B in cells of 9 x 17, the
// cells of the common 203 dpi receipt printers, each in a regular and a
// bold face. Glyphs are rendered once per character and face and kept.
//
// When the font files cannot be loaded the fonts still answer: every
// character but the blank is an outlined box, and problem() says why, so a
// preview is drawn on any machine.
//
// Threads: one thread at a time (the glyph cache has no lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tillport::escpos_preview {

// Where Debian's fonts-dejavu-core puts the faces.
inline constexpr const char* kDefaultFontDir = "/usr/share/fonts/truetype/dejavu";

enum class FontId { a, b };

struct CellSize {
  int width;
  int height;
};

CellSize cell_size(FontId font);

// Ink coverage of one character cell, row-major: 0 bare, 255 full ink.
struct Glyph {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> coverage;

  std::uint8_t at(int x, int y) const { return coverage[static_cast<std::size_t>(y) * width + x]; }
};

class Fonts {
 public:
  // Loads DejaVuSansMono.ttf and DejaVuSansMono-Bold.ttf from `dir`; never
  // throws for missing or broken files (see problem()).
  explicit Fonts(const std::filesystem::path& dir = kDefaultFontDir);
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // The cell of `c`; the reference stays valid as long as the Fonts.
  const Glyph& glyph(char32_t c, FontId font, bool bold);

  // Empty when the faces loaded; else what went wrong.
  const std::string& problem() const { return problem_; }

 private:
  struct Faces;
  Glyph render(char32_t c, FontId font, bool bold) const;

  std::unique_ptr<Faces> faces_;
  std::string problem_;
  std::unordered_map<std::uint64_t, Glyph> cache_;
};

}  // namespace tillport::escpos_preview
