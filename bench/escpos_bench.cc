// A receipt that is one 576x1200 photo, as the point-of-sale client sends a
// whole receipt rendered as an image: base64 text, decoded, scaled to the
// 512-dot print width, dithered and sent as raster bands.
//
//   build-bench/bench/escpos_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "escpos/escpos_printer.h"
#include "photo.h"
#include "receipt_layout/image.h"

namespace {

using tillport::bench::photo_base64;
using tillport::escpos::EscposPrinter;
using tillport::escpos::Sink;
namespace rl = tillport::receipt_layout;

// Counts what would go to the printer.
class CountingSink final : public Sink {
 public:
  void write(std::string_view bytes) override { bytes_ += bytes.size(); }
  std::size_t bytes_ = 0;
};

// Whole receipt: base64, JPEG decode, scale, dither, raster.
void BM_PhotoReceipt(benchmark::State& state) {
  const std::string& text = photo_base64();
  CountingSink sink;
  EscposPrinter printer(sink);
  for (auto _ : state) {
    const rl::Image image = rl::decode_image(rl::decode_base64(text));
    printer.image(image);
  }
  state.counters["bytes_per_receipt"] = benchmark::Counter(static_cast<double>(sink.bytes_) /
                                                           static_cast<double>(state.iterations()));
  state.counters["receipts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["base64_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PhotoReceipt)->Unit(benchmark::kMillisecond);

// The encoder's share alone: scale, dither, raster of the decoded photo.
void BM_PhotoRasterOnly(benchmark::State& state) {
  const rl::Image image = rl::decode_image(rl::decode_base64(photo_base64()));
  CountingSink sink;
  EscposPrinter printer(sink);
  for (auto _ : state) printer.image(image);
  state.counters["bytes_per_receipt"] = benchmark::Counter(static_cast<double>(sink.bytes_) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PhotoRasterOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
