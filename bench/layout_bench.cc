// Rendering of a typical text receipt: a header, sixty order lines as
// two-column `line`s with `value`s, totals and a footer, onto a printer that
// only counts bytes. Parsing is measured apart from rendering.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "receipt_layout/layout.h"
#include "support/counting_printer.h"

namespace {

using tillport::receipt_layout::Layout;
using tillport::test_support::CountingPrinter;

std::string receipt(int lines) {
  std::string markup =
      "<receipt align='center' value-thousands-separator=''>"
      "<h1>Café du Port</h1><br/>"
      "<div font='b'><div>3 quai des Pêcheurs, 56100 Lorient</div><div>Tel:02 97 00 00 00</div>"
      "<div>--------------------------------</div><div>Served by Marc</div></div><br/>"
      "<div line-ratio='0.6'>";
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i % 7 + 1);
    markup += "<line><left>Article n°" + std::to_string(i) + "</left><right><value>" +
              std::to_string(i * 1.25) +
              "</value></right></line>"
              "<line indent='1'><left><value value-decimals='3' value-autoint='on'>" +
              n + "</value> x <value>" + std::to_string(i * 1.25 / (i % 7 + 1)) +
              "</value></left></line>";
  }
  markup +=
      "</div><line><right>--------</right></line>"
      "<line><left>Subtotal</left><right><value value-symbol=' €'>1234.5</value></right></line>"
      "<line size='double-height'><left><pre>        TOTAL</pre></left>"
      "<right><value value-symbol=' €'>1358.0</value></right></line><br/>"
      "<ul><li>Paid by card</li><li>Thank you</li></ul><hr/>"
      "<div font='b'><div>Order 00017-002-0031</div><div>15/12/2026 12:05:44</div></div>"
      "</receipt>";
  return markup;
}

void BM_ParseReceipt(benchmark::State& state) {
  const std::string markup = receipt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Layout layout(markup);
    benchmark::DoNotOptimize(layout.root().children.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markup.size()));
}
BENCHMARK(BM_ParseReceipt)->Arg(30);

void BM_FormatReceipt(benchmark::State& state) {
  const Layout layout(receipt(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingPrinter printer;
    layout.format(printer);
    bytes = printer.bytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["printer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatReceipt)->Arg(30);

// Parse and render, as one print job does.
void BM_ReceiptJob(benchmark::State& state) {
  const std::string markup = receipt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CountingPrinter printer;
    Layout(markup).format(printer);
    benchmark::DoNotOptimize(printer.bytes());
  }
}
BENCHMARK(BM_ReceiptJob)->Arg(30)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
