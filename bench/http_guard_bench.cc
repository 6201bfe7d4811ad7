// What the refusal checks of core/http_guard.h cost on every request,
// measured next to the dispatch of the same request in the same run:
//
//   GuardCheck/plain     the checks of a request without a browser's headers
//                        (curl, the client's own libraries)
//   GuardCheck/browser   the checks of the point-of-sale page's call from
//                        another origin: Origin, Sec-Fetch-*, cors_origins
//                        naming that origin
//   Handle/plain, Handle/browser   App::handle of the same request to a
//                        handshake route, the checks included
//
// The request's whole cost in the service (sockets, parsing, threads) is
// bench/handshake_ab's figure; this is the part that the checks add.
#include <benchmark/benchmark.h>

#include <string>

#include "core/http_app.h"
#include "core/http_guard.h"

namespace {

namespace http = tillport::http;

http::Request request(bool browser) {
  http::Request request;
  request.method = "POST";
  request.path = "/hw_proxy/handshake";
  request.headers = {
      {"Host", "127.0.0.1:8069"}, {"Content-Type", "application/json"}, {"Content-Length", "52"}};
  if (browser) {
    request.headers.insert(request.headers.end(),
                           {{"Origin", "https://pos.example"},
                            {"Sec-Fetch-Site", "cross-site"},
                            {"Sec-Fetch-Mode", "cors"},
                            {"Sec-Fetch-Dest", "empty"},
                            {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0"},
                            {"Accept", "*/*"},
                            {"Accept-Language", "en-US,en;q=0.9"},
                            {"Accept-Encoding", "gzip, deflate, br"}});
  }
  request.body = R"({"jsonrpc":"2.0","method":"call","params":{},"id":1})";
  return request;
}

void GuardCheck(benchmark::State& state) {
  const http::Request r = request(state.range(0) != 0);
  const http::CorsPolicy cors("https://pos.example, https://shop.example");
  http::RequestGuard guard;
  for (auto _ : state) {
    benchmark::DoNotOptimize(guard.check(r, cors, http::Target::call));
  }
}
BENCHMARK(GuardCheck)->ArgName("browser")->Arg(0)->Arg(1);

void Handle(benchmark::State& state) {
  const http::Request r = request(state.range(0) != 0);
  http::App app;
  app.jsonrpc_route("/hw_proxy/handshake",
                    [](const http::Request&) { return http::jsonrpc_reply(true); });
  app.set_cors_origins("https://pos.example, https://shop.example");
  for (auto _ : state) benchmark::DoNotOptimize(app.handle(r));
}
BENCHMARK(Handle)->ArgName("browser")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
