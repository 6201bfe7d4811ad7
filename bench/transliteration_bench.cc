// The customer display's transliteration of one line of accented text
// ("é" repeated), as the display library does it, next to the same ICU
// rules applied to the whole line in one call, whose cost grows with the
// square of the line's length:
//
//   Pieces/<characters>     AsciiTransliterator: pieces of 64 characters
//   WholeLine/<characters>  "Any-Latin; Latin-ASCII" on the whole line
//
// A line the display shows is cut to 256 characters before either; the
// longer lines show what a line sent by mistake would cost without the cut.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=OFF
//   cmake --build build-bench --target transliteration_bench
//   build-bench/bench/transliteration_bench
#include <benchmark/benchmark.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "customer_display/ascii.h"

namespace {

std::string accented_line(benchmark::State& state) {
  std::string line;
  for (int64_t i = 0; i < state.range(0); ++i) line += "é";
  return line;
}

void BM_Pieces(benchmark::State& state) {
  const std::string line = accented_line(state);
  const tillport::customer_display::AsciiTransliterator to_ascii;
  for (auto _ : state) benchmark::DoNotOptimize(to_ascii(line));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Pieces)->RangeMultiplier(4)->Range(64, 262144)->Complexity();

void BM_WholeLine(benchmark::State& state) {
  const std::string line = accented_line(state);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::Transliterator> rules(
      icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
  if (U_FAILURE(status)) throw std::runtime_error("no transliterator");
  for (auto _ : state) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    rules->transliterate(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WholeLine)->RangeMultiplier(4)->Range(64, 262144)->Complexity();

}  // namespace

BENCHMARK_MAIN();
