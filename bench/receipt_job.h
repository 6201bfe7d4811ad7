// What the printer receives for one receipt task, as the benchmarks compare
// or count it: the rendered document and the task's own full cut.
#pragma once

#include <string>

#include "escpos/escpos_printer.h"
#include "escpos/sink.h"
#include "receipt_layout/layout.h"

namespace tillport::bench {

inline std::string receipt_job(const std::string& markup) {
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink);
  printer.begin_job();
  receipt_layout::Layout(markup).format(printer);
  printer.cut(false);
  return sink.bytes();
}

}  // namespace tillport::bench
