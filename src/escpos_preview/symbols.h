// Bar codes and QR codes as module grids, for the preview to draw at the
// printer's module size. The bars come from libzint and the QR symbols
// from libqrencode, given the content the printer would decode from its
// command's data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillport::escpos_preview {

// A grid of modules, row-major, 1 for a dark module. A linear bar code is
// one row. `error` is set, and the grid empty, when the printer would
// refuse the data (wrong check digit, a character the type lacks...).
struct Symbol {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> dark;
  // The human-readable interpretation a printer prints with a bar code.
  std::string hri;
  std::string error;

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x] != 0; }
};

// GS k: system `m` (0 to 6 in function A, 65 to 73 in function B) with the
// data bytes as sent. Data a printer refuses (a character the type lacks,
// a length it does not take, more than 255 bytes) comes back as `error`
// without reaching libzint. CODE128 data is read in the printers' syntax:
// "{A", "{B", "{C" select the code set, "{{" is "{", the function
// characters "{1" to "{4" and the shift "{S" carry no text, and in set C
// each byte is a pair of digits.
Symbol barcode_symbol(int m, std::string_view data);

// GS ( k QR: `model` 49, 50 or 51 (micro), `ec` 48 to 51 (L, M, Q, H), the
// stored data bytes. Model 1 is drawn as model 2, which every reader
// decodes the same; the symbol excludes the quiet zone.
Symbol qr_symbol(int model, int ec, std::string_view data);

}  // namespace tillport::escpos_preview
