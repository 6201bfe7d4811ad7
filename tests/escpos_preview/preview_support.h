// Shared helpers of the preview tests: one renderer for the whole program
// (its fonts load once), the repository's fixtures, the bytes the encoder
// sends for a receipt, and measurements of the drawn paper.
#pragma once

#include <climits>
#include <string>
#include <string_view>

#include "escpos/escpos_printer.h"
#include "escpos_preview/preview.h"
#include "receipt_layout/layout.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace tillport::escpos_preview::testing {

inline Renderer& shared_renderer() {
  static Renderer renderer;
  return renderer;
}

inline Preview render(std::string_view bytes) { return shared_renderer().render(bytes); }

using test_support::read_fixture;

// What the encoder sends for `markup`, as the driver's receipt task does:
// the document, then a full cut.
inline std::string encoded_receipt(std::string_view markup, escpos::Profile profile = {}) {
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink, std::move(profile));
  printer.begin_job();
  receipt_layout::Layout(markup).format(printer);
  printer.cut(false);
  return sink.bytes();
}

// The smallest rectangle holding every pixel darker than `threshold` in
// rows [from, to); empty (x0 > x1) when there is none.
struct Box {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  bool empty() const { return x1 < x0; }
  int width() const { return empty() ? 0 : x1 - x0 + 1; }
  int height() const { return empty() ? 0 : y1 - y0 + 1; }
};

inline Box ink_box(const Preview& p, int from = 0, int to = INT_MAX, int threshold = 128) {
  Box box;
  for (int y = std::max(from, 0); y < std::min(to, p.height); ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (p.pixels[static_cast<std::size_t>(y) * p.width + x] >= threshold) continue;
      box.x0 = std::min(box.x0, x);
      box.x1 = std::max(box.x1, x);
      box.y0 = std::min(box.y0, y);
      box.y1 = std::max(box.y1, y);
    }
  }
  return box;
}

inline long ink_count(const Preview& p, std::uint8_t below = 128) {
  long n = 0;
  for (std::uint8_t v : p.pixels) n += v < below;
  return n;
}

}  // namespace tillport::escpos_preview::testing
