// The customer display's whole path: a typical two-line message posted to
// /hw_proxy/send_text_customer_display over a kept-alive loopback
// connection, queued, sent by the worker (port opened, set-up, clear,
// lines, port closed) to a display that is a pseudo-terminal, up to its
// last byte. A pseudo-terminal takes bytes at once, whatever the baud
// rate, so the time measured is the service's own; the counters set it
// against the time the same bytes take on a real 9600-baud line (10 bits a
// byte with 8N1).
//
//   MessageToLastByte/<model>  time per message at full speed, and counters:
//                              bytes      bytes written per message
//                              wire_ms    their time on the line at 9600 baud
//                              share_pct  the service's time as a percentage
//                                         of the wire time (must stay < 1)
//   HandshakeRoundTrip         the same connection's round trip with no
//                              work, for comparison
//
// The Epson display answers every write with one byte (the service reads
// it before going on); the bench plays that display itself.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
//   cmake --build build-bench --target display_bench
//   build-bench/bench/display_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/http_app.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;
namespace tp = tillport;

// A typical message: an item and its price, then the total.
const char* const kTopLine = "Espresso x2     4.80";
const char* const kBottomLine = "TOTAL          12.30";

struct Model {
  const char* name;
  std::size_t bytes;  // of the message above
  int writes;         // each answered by the Epson display
};

constexpr std::size_t kLine = 20;
// Set-up, clear, line, move to the next line, line.
const Model kModels[] = {
    {"bixolon", 3 + 1 + kLine + 4 + kLine, 5},
    {"labau", 2 + 1 + kLine + 1 + 1 + kLine, 6},
    {"epson", 3 + 1 + kLine + 4 + kLine, 5},
};

std::string request_body() {
  const tp::http::Json lines = {kTopLine, kBottomLine};
  tp::http::Json body = {
      {"jsonrpc", "2.0"}, {"method", "call"}, {"params", {{"text_to_display", lines.dump()}}}};
  return body.dump();
}

// The service with the display on `device` and a kept-alive client.
class Bench {
 public:
  Bench(const std::string& device, const std::string& model)
      : config_(tp::Config::parse("[application]\ndrivers = display_driver,odoo8\n"
                                  "[display_driver]\ndevice_name = " +
                                  device +
                                  "\ndevice_rate = 9600\ndevice_timeout = 1\n"
                                  "driver_name = " +
                                  model + "\n")) {
    tp::plugins::PluginContext context{config_, app_, drivers_};
    tp::plugins::load_plugins(context);
    server_ = std::make_unique<tp::test_support::RunningServer>(app_);
    client_ = std::make_unique<tp::test_support::HttpClient>("127.0.0.1", server_->port());
  }
  ~Bench() {
    client_.reset();
    server_.reset();
  }

  void post(const std::string& path, const std::string& body) {
    auto reply = client_->request("POST", path, body, {{"Content-Type", "application/json"}});
    if (reply.status != 200) throw std::runtime_error("HTTP " + std::to_string(reply.status));
  }

 private:
  tp::Config config_;
  tp::http::App app_;
  tp::plugins::DriverRegistry drivers_;
  std::unique_ptr<tp::test_support::RunningServer> server_;
  std::unique_ptr<tp::test_support::HttpClient> client_;
};

// Reads one message from the display's side: `bytes` in all, answering
// each write with one byte when `answer` (a writer that waits for the
// answer sends its next write only then, so each chunk is one write).
bool receive(tp::test::Pty& pty, std::size_t bytes, bool answer) {
  std::size_t got = 0;
  while (got < bytes) {
    const std::string chunk = pty.read_some(10s);
    if (chunk.empty()) return false;
    got += chunk.size();
    if (answer) pty.write("\x06");
  }
  return got == bytes;
}

void MessageToLastByte(benchmark::State& state, const Model& model) {
  const std::string body = request_body();
  tp::test::Pty pty;
  Bench bench(pty.slave_path(), model.name);
  const bool answer = std::string_view(model.name) == "epson";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bench.post("/hw_proxy/send_text_customer_display", body);
    if (!receive(pty, model.bytes, answer)) {
      state.SkipWithError("the message did not arrive whole");
      break;
    }
  }
  const double message_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double wire_ms = static_cast<double>(model.bytes) * 10 / 9600 * 1000;
  state.counters["bytes"] = static_cast<double>(model.bytes);
  state.counters["wire_ms"] = wire_ms;
  state.counters["share_pct"] = message_ms / wire_ms * 100;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(MessageToLastByte, bixolon, kModels[0])
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MessageToLastByte, labau, kModels[1])
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MessageToLastByte, epson, kModels[2])
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void HandshakeRoundTrip(benchmark::State& state) {
  tp::test::Pty pty;
  Bench bench(pty.slave_path(), "bixolon");
  for (auto _ : state) bench.post("/hw_proxy/handshake", "{}");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandshakeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
