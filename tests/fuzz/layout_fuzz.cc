// Arbitrary receipt markup, rendered onto a printer that only counts what
// it is sent. A document may fail with an exception; it may not crash,
// hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "receipt_layout/layout.h"
#include "support/counting_printer.h"

namespace {

using tillport::receipt_layout::Layout;
using tillport::test_support::CountingPrinter;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markup(reinterpret_cast<const char*>(data), size);
  try {
    CountingPrinter printer;
    Layout(markup).format(printer, [](std::string_view) {});
  } catch (const std::exception&) {
  }
  return 0;
}
