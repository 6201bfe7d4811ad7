// QR codes: the printer's own symbol (GS ( k) or a symbol drawn by
// libqrencode and printed as a raster image.
//
// Arguments use the codes of receipt_layout/printer.h: `ec` kQrEcL..kQrEcH
// (0 to 3), `model` kQrModel1, kQrModel2 or kQrMicro (1 to 3), `size` the
// module size in dots (1 to 16). An argument out of range, empty content
// or content beyond the capacity of the largest symbol of that model and
// error correction throws tillport::Error before anything is produced.
#pragma once

#include <string>
#include <string_view>

#include "escpos/raster.h"

namespace tillport::escpos {

// Model, module size, error correction, store and print (GS ( k functions
// 165, 167, 169, 180, 181), in that order. The printer picks the symbol
// version. Model 1 content is checked against the model 2 capacity, an
// upper bound; a model 1 symbol that holds less is left to the printer.
std::string qr_native_commands(std::string_view content, int ec, int size, int model);

// The symbol with its quiet zone (4 modules, 2 for micro QR) at `size` dots
// per module, or at the largest module size that keeps it within
// `max_width` dots when `size` would not. Model 1 is drawn as model 2,
// which every reader decodes. Throws also when even one dot per module is
// too wide.
Bitmap qr_bitmap(std::string_view content, int ec, int size, int model, int max_width);

}  // namespace tillport::escpos
