// Arbitrary receipt markup, rendered onto a printer that only counts what
// it is sent. A document may be refused with tillport::Error, the one
// failure Layout documents; any other exception (out_of_range, length_error,
// bad_alloc...) is a fault and ends the run. It may not crash or hang
// either, and its memory stays within the image and layout bounds
// (bounds.h, lowered for this build in layout_fuzz.cmake; layout_fuzz.options
// holds the limits that check it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "receipt_layout/image_cache.h"
#include "receipt_layout/layout.h"
#include "support/counting_printer.h"

namespace {

using tillport::receipt_layout::ImageCache;
using tillport::receipt_layout::Layout;
using tillport::test_support::CountingPrinter;

// Each input starts from an empty image cache, so that a failure found
// after many inputs is reproduced by its input alone, and the memory an
// input leaves behind is a leak rather than cached images.
struct EmptyCacheAfterward {
  ~EmptyCacheAfterward() { ImageCache::instance().clear(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markup(reinterpret_cast<const char*>(data), size);
  const EmptyCacheAfterward empty_cache;
  try {
    CountingPrinter printer;
    Layout(markup).format(printer, [](std::string_view) {});
  } catch (const tillport::Error&) {
  }
  return 0;
}
