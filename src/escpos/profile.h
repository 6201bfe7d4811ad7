// What the encoder knows of one printer model. The defaults describe the
// common 80 mm Epson-compatible receipt printer at 203 dpi.
#pragma once

#include <string_view>
#include <vector>

namespace tillport::escpos {

struct Profile {
  // Characters per line in font A and font B.
  int columns_a = 42;
  int columns_b = 56;
  // Printable width in dots; wider images are scaled down to it.
  int dots = 512;
  // Rows per GS v 0 command. Long images go out in bands of this height so
  // that no single command outgrows the printer's receive buffer
  // (64 rows of 512 dots are 4 KiB). 1 to 2303.
  int raster_band_rows = 64;
  // Tallest image printed, in dots after scaling to the width (8192 dots
  // are about a metre of paper): a taller one fails its receipt rather than
  // running the roll out. 1 to 65535.
  int max_image_height = 8192;
  // Code pages the printer has, as ESC t numbers, in the order the encoder
  // prefers them when the current page lacks a character. Only numbers that
  // code_pages.h knows are accepted.
  std::vector<int> code_pages = {0, 2, 19, 16, 17, 18};
  // Bar height in dots (GS h, 1 to 255) and the preferred module width
  // (GS w, 2 to 6); a bar code too wide for the paper at this width is
  // printed narrower when it then fits.
  int barcode_height = 100;
  int barcode_width = 3;
  // Extra feed after the cutting position, in vertical motion units, for
  // GS V 65/66 n (0 to 255). The feed to the cutting position itself always
  // takes place, so the last printed line clears the cutter even at 0.
  int cut_feed = 0;
  // Drawer pulse on and off times in units of 2 ms (ESC p, t1 and t2).
  int pulse_on = 25;
  int pulse_off = 250;
};

// Throws tillport::Error naming the first field out of its range, or a code
// page number that code_pages.h does not know.
void validate(const Profile& profile);

}  // namespace tillport::escpos
