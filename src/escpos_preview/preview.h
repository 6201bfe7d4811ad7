// What a receipt printer would print for a job's ESC/POS bytes: an image
// of the paper at the printer's resolution, a plain-text transcript of the
// printed text, and notes on what the preview could not show.
//
// The interpreter reads the commands the common 80 mm, 203 dpi receipt
// printers take in standard mode:
//  - text in font A (12 x 24 dots) and font B (9 x 17), bold, underline
//    (one or two dots), double width and height up to 8 times, reverse,
//    right spacing, tabs and absolute or relative positions, left margin
//    and print area width, justification, line spacing and feeds; lines
//    that overflow the print area wrap as on the printer;
//  - characters decoded from the code table selected by ESC t, through the
//    same tables the encoder uses (escpos/code_pages.h);
//  - raster images (GS v 0, GS ( L and GS 8 L graphics) and column bit
//    images (ESC *);
//  - bar codes (GS k with GS h, GS w, GS H, GS f) and QR codes (GS ( k);
//  - cuts (GS V, ESC i, ESC m, and the slip's form feed), drawn as a torn
//    edge, and drawer pulses (ESC p, DLE DC4), drawn as a small grey
//    marker that is not part of the print.
// Any other command is skipped by its length as the printers define it and
// named in a note; a command cut short by the end of the data is noted too.
// Text still in the print buffer at the end (no line feed after it) is not
// printed, as on the printer, and noted.
//
// Any bytes at all are accepted: nothing in the data can make render()
// crash or throw, and both time and memory are bounded per job. A job
// whose paper would grow past Options::max_rows (10 m by default) is cut
// there with a note; a job that overprints the same paper without end
// stops drawing once it has drawn Options::pixel_budget pixels, with a
// note.
//
// Threads: a Renderer is used by one thread at a time (it caches glyphs);
// separate renderers are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "escpos_preview/fonts.h"

namespace tillport::escpos_preview {

// Dots per metre at 203 dpi, and 10 m of paper in dots.
inline constexpr double kDotsPerMetre = 203.0 / 0.0254;
inline constexpr int kTenMetres = 79921;

struct Options {
  // Print width in dots (the profile's `dots`), 8 to 4096.
  int dots = 512;
  // The longest paper drawn, in dots.
  int max_rows = kTenMetres;
  // The most pixels drawn in one job, overprinting included; 0 means 4
  // times the paper's area at its longest.
  long long pixel_budget = 0;
  // Where DejaVu Sans Mono lies (fonts.h).
  std::filesystem::path font_dir = kDefaultFontDir;
};

struct Preview {
  // The printed paper, `width` * `height` grey bytes, row-major; 0 is ink,
  // 255 bare paper. The height is where the paper ends after the last
  // feed; markers of cuts and drawer pulses are drawn in mid grey.
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  // One line per printed text line (UTF-8, each ending in a line feed),
  // trailing blanks removed; the human-readable line of a bar code counts
  // as a line. Images and symbols add nothing.
  std::string transcript;
  // What the preview skipped or could not show, in order of first
  // occurrence, a repeated note once with its count.
  std::vector<std::string> notes;
  // The paper reached Options::max_rows and the rest was not drawn.
  bool truncated = false;
};

class Renderer {
 public:
  // Throws tillport::Error for `dots` or `max_rows` out of range. A
  // missing font is not an error: text is then drawn as boxes and every
  // preview carries a note saying why.
  explicit Renderer(Options options = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  const Options& options() const { return options_; }

  // The preview of one job, its bytes starting from the printer's
  // power-on state. Only an allocation failure can throw.
  Preview render(std::string_view bytes);

 private:
  Options options_;
  std::unique_ptr<Fonts> fonts_;
};

}  // namespace tillport::escpos_preview
