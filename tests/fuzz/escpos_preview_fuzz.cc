// Arbitrary bytes sent to the preview printer. The interpreter must take
// any job without crashing or throwing, within the paper's bound, and what
// it returns must hold together: pixels for the whole paper, a transcript
// of whole lines, and a PNG that libpng can write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "escpos_preview/png.h"
#include "escpos_preview/preview.h"

namespace {

using tillport::escpos_preview::Preview;
using tillport::escpos_preview::Renderer;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Renderer renderer;
  const Preview p = renderer.render(std::string_view(reinterpret_cast<const char*>(data), size));
  check(p.width == 512);
  check(p.height >= 0 && p.height <= renderer.options().max_rows);
  check(p.pixels.size() == static_cast<std::size_t>(p.width) * p.height);
  check(p.transcript.empty() || p.transcript.back() == '\n');
  check(p.notes.size() <= 41);
  check(!p.truncated || p.height == renderer.options().max_rows);
  // Writing a whole 10 m strip would dominate the run; shorter ones are
  // written every time.
  if (p.pixels.size() <= 4u << 20) {
    check(!tillport::escpos_preview::encode_png(p.width, p.height, p.pixels).empty());
  }
  return 0;
}
