// Parsing a request body, the service's parse (parse_json_body) next to the
// JSON library's own ordered parse that it replaced, in the same run:
//
//   Keys/N            one object of N members {"0":0,"1":0,...}
//   Receipt           the client's receipt request
//                     (tests/fixtures/client-receipt-request.json)
//
// BM_Library's time grows with the square of N (each new member is compared
// with all before it); BM_Service's with N.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/http_request.h"

namespace {

namespace http = tillport::http;

std::string wide_object(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string receipt_request() {
  std::ifstream in(TILLPORT_FIXTURE_DIR "/client-receipt-request.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_Service(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? receipt_request() : wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(http::parse_json_body(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Library(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? receipt_request() : wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(http::Json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// 0: the receipt request; otherwise the members of one object.
BENCHMARK(BM_Service)->Arg(0)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library)->Arg(0)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
