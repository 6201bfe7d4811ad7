// The preview printer's cost next to the encoder's own, in the same run,
// for the same two receipts: the client's receipt (the fixture) and a
// receipt that is one 576x1200 photo.
//
//   Encode*   markup to ESC/POS bytes, as the driver's receipt task does it
//             (the photo: base64 and JPEG decode, scale, dither, raster)
//   Preview*  those bytes to the preview: interpreted, drawn, and written
//             as PNG (the whole of what the preview printer adds to a job)
//   Draw*     the same without the PNG, to tell the two apart
//
//   build-bench/bench/escpos_preview_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "escpos/escpos_printer.h"
#include "escpos_preview/png.h"
#include "escpos_preview/preview.h"
#include "photo.h"
#include "receipt_job.h"
#include "receipt_layout/layout.h"

namespace {

namespace tp = tillport;

std::string fixture_receipt() {
  std::ifstream in(std::string(TILLPORT_SOURCE_DIR) + "/tests/fixtures/client-receipt.xml",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("tests/fixtures/client-receipt.xml not found");
  return text.str();
}

const std::string& markup(bool photo) {
  static const std::string fixture = fixture_receipt();
  static const std::string image =
      "<img src=\"data:image/jpeg;base64, " + tp::bench::photo_base64() + "\"/>";
  return photo ? image : fixture;
}

std::string encode(const std::string& text) { return tp::bench::receipt_job(text); }

void BM_Encode(benchmark::State& state) {
  const std::string& text = markup(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = encode(text).size();
  state.counters["job_bytes"] = static_cast<double>(bytes);
}

void BM_Preview(benchmark::State& state) {
  const std::string job = encode(markup(state.range(0) != 0));
  tp::escpos_preview::Renderer renderer;
  std::size_t png = 0;
  int rows = 0;
  for (auto _ : state) {
    const tp::escpos_preview::Preview p = renderer.render(job);
    png = tp::escpos_preview::encode_png(p.width, p.height, p.pixels).size();
    rows = p.height;
  }
  state.counters["png_bytes"] = static_cast<double>(png);
  state.counters["rows"] = rows;
}

void BM_Draw(benchmark::State& state) {
  const std::string job = encode(markup(state.range(0) != 0));
  tp::escpos_preview::Renderer renderer;
  for (auto _ : state) benchmark::DoNotOptimize(renderer.render(job));
}

// Argument 0: the client's receipt; 1: the photo receipt.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->ArgName("photo")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview)->Arg(0)->Arg(1)->ArgName("photo")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Draw)->Arg(0)->Arg(1)->ArgName("photo")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
