#include "escpos_preview/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace tillport::escpos_preview {

namespace {

constexpr CellSize kCellA{12, 24};
constexpr CellSize kCellB{9, 17};

struct LibraryCloser {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceCloser {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<FT_LibraryRec_, LibraryCloser>;
using Face = std::unique_ptr<FT_FaceRec_, FaceCloser>;

std::uint64_t cache_key(char32_t c, FontId font, bool bold) {
  return (static_cast<std::uint64_t>(c) << 2) | (font == FontId::b ? 2u : 0u) | (bold ? 1u : 0u);
}

// An outlined box: what the preview shows for a character when it has no
// font to draw it with.
Glyph box(CellSize cell) {
  Glyph g{cell.width, cell.height,
          std::vector<std::uint8_t>(static_cast<std::size_t>(cell.width) * cell.height, 0)};
  const int x0 = 1, x1 = cell.width - 2, y0 = cell.height / 4, y1 = cell.height - 3;
  for (int x = x0; x <= x1; ++x) {
    g.coverage[static_cast<std::size_t>(y0) * g.width + x] = 255;
    g.coverage[static_cast<std::size_t>(y1) * g.width + x] = 255;
  }
  for (int y = y0; y <= y1; ++y) {
    g.coverage[static_cast<std::size_t>(y) * g.width + x0] = 255;
    g.coverage[static_cast<std::size_t>(y) * g.width + x1] = 255;
  }
  return g;
}

// A face sized for one cell: the largest pixel size whose advance and
// whose ascent plus descent fit the cell.
struct SizedFace {
  Face face;
  int pixel_size = 0;
  int ascent = 0;
  int advance = 0;
};

}  // namespace

CellSize cell_size(FontId font) { return font == FontId::a ? kCellA : kCellB; }

struct Fonts::Faces {
  Library library;
  // [font][bold]
  SizedFace faces[2][2];
};

namespace {

bool size_face(SizedFace& sized, CellSize cell) {
  for (int px = cell.height; px >= 4; --px) {
    if (FT_Set_Pixel_Sizes(sized.face.get(), 0, static_cast<FT_UInt>(px)) != 0) continue;
    const FT_Size_Metrics& m = sized.face->size->metrics;
    const int ascent = static_cast<int>((m.ascender + 63) >> 6);
    const int descent = static_cast<int>((-m.descender + 63) >> 6);
    const int advance = static_cast<int>((m.max_advance + 32) >> 6);
    if (advance <= cell.width && ascent + descent <= cell.height) {
      sized.pixel_size = px;
      sized.advance = advance;
      // Descenders end on the cell's last row.
      sized.ascent = cell.height - descent;
      return true;
    }
  }
  return false;
}

}  // namespace

Fonts::Fonts(const std::filesystem::path& dir) {
  auto faces = std::make_unique<Faces>();
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    problem_ = "FreeType could not start";
    return;
  }
  faces->library.reset(library);
  const std::filesystem::path files[2] = {dir / "DejaVuSansMono.ttf",
                                          dir / "DejaVuSansMono-Bold.ttf"};
  for (int bold = 0; bold < 2; ++bold) {
    for (int font = 0; font < 2; ++font) {
      FT_Face face = nullptr;
      if (FT_New_Face(library, files[bold].string().c_str(), 0, &face) != 0) {
        problem_ = "font not found: " + files[bold].string();
        return;
      }
      SizedFace& sized = faces->faces[font][bold];
      sized.face.reset(face);
      if (!size_face(sized, font == 0 ? kCellA : kCellB)) {
        problem_ = "font cannot be sized for the printer's cells: " + files[bold].string();
        return;
      }
    }
  }
  faces_ = std::move(faces);
}

Fonts::~Fonts() {
  // The faces go before their library.
  if (faces_) {
    for (auto& by_font : faces_->faces) {
      for (auto& sized : by_font) sized.face.reset();
    }
  }
}

const Glyph& Fonts::glyph(char32_t c, FontId font, bool bold) {
  const std::uint64_t key = cache_key(c, font, bold);
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, render(c, font, bold)).first;
  return it->second;
}

Glyph Fonts::render(char32_t c, FontId font, bool bold) const {
  const CellSize cell = cell_size(font);
  Glyph g{cell.width, cell.height,
          std::vector<std::uint8_t>(static_cast<std::size_t>(cell.width) * cell.height, 0)};
  if (c == U' ') return g;
  if (!faces_) return box(cell);
  const SizedFace& sized = faces_->faces[font == FontId::a ? 0 : 1][bold ? 1 : 0];
  FT_Face face = sized.face.get();
  if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return box(cell);
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return box(cell);
  const int left = face->glyph->bitmap_left + (cell.width - sized.advance) / 2;
  const int top = sized.ascent - face->glyph->bitmap_top;
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const int y = top + static_cast<int>(row);
    if (y < 0 || y >= cell.height) continue;
    const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
    for (unsigned col = 0; col < bitmap.width; ++col) {
      const int x = left + static_cast<int>(col);
      if (x < 0 || x >= cell.width) continue;
      std::uint8_t& dst = g.coverage[static_cast<std::size_t>(y) * cell.width + x];
      dst = std::max(dst, static_cast<std::uint8_t>(src[col]));
    }
  }
  return g;
}

}  // namespace tillport::escpos_preview
