// The serial bridge's whole path: /hw_proxy/serial_write then
// /hw_proxy/serial_read over one kept-alive loopback connection, each
// request opening, configuring and closing a real serial port (a
// pseudo-terminal) as the service does in a shop.
//
//   WriteThenReadRoundTrip  one write of a short line, then one read that
//                           gets it back: the time of the pair, and of one
//                           request (items)
//   HandshakeRoundTrip      the same connection's round trip with no work,
//                           for comparison
//
// The device echoes at once, but each request's open discards what came
// before it, so the echo is handed over when the read's port opens: the
// device then sends back the line the write left for it.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
//   cmake --build build-bench --target serial_bridge_bench
//   build-bench/bench/serial_bridge_bench
#include <benchmark/benchmark.h>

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
#include "support/mapped_serial_ports.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;
namespace tp = tillport;

constexpr const char* kPort = "/dev/ttyBENCH0";

// The service with the serial bridge and the point-of-sale endpoints, its
// port mapped to `pty`, and a kept-alive client.
class Bench {
 public:
  explicit Bench(tp::test::Pty& pty)
      : config_(tp::Config::parse(
            "[application]\ndrivers = serial_driver,odoo8\n"
            "[serial_driver]\nport = " +
            std::string(kPort) +
            "\nbaudrate = 115200\nbytesize = 8\nparity = N\nstopbits = 1\n"
            "rtscts = false\nxonxoff = false\ntimeout = 2\neol_cr = false\neol_lf = true\n")) {
    ports_.map(kPort, pty.slave_path());
    ports_.on_open([&pty] {
      // What the last write left on the line, sent back as the port opens.
      const std::string line = pty.read_until('\n', 0ms);
      if (!line.empty()) pty.write(line);
    });
    tp::plugins::Facilities facilities = tp::plugins::Facilities::system();
    facilities.serial = &ports_;
    tp::plugins::PluginContext context{config_, app_, drivers_, facilities};
    tp::plugins::load_plugins(context);
    server_ = std::make_unique<tp::test_support::RunningServer>(app_);
    client_ = std::make_unique<tp::test_support::HttpClient>("127.0.0.1", server_->port());
  }
  ~Bench() {
    client_.reset();
    server_.reset();
  }

  std::string post(const std::string& path, const std::string& body) {
    auto reply = client_->request("POST", path, body, {{"Content-Type", "application/json"}});
    if (reply.status != 200) throw std::runtime_error("HTTP " + std::to_string(reply.status));
    return reply.body;
  }

 private:
  tp::test_support::MappedSerialPorts ports_;
  tp::Config config_;
  tp::http::App app_;
  tp::plugins::DriverRegistry drivers_;
  std::unique_ptr<tp::test_support::RunningServer> server_;
  std::unique_ptr<tp::test_support::HttpClient> client_;
};

void WriteThenReadRoundTrip(benchmark::State& state) {
  tp::test::Pty pty;
  Bench bench(pty);
  const std::string written = R"({"status":"ok"})";
  const std::string read_back = R"({"status":"ok","data":"12.345 kg\n"})";
  for (auto _ : state) {
    const std::string write_reply = bench.post("/hw_proxy/serial_write", R"({"data":"12.345 kg"})");
    const std::string read_reply = bench.post("/hw_proxy/serial_read", "{}");
    if (write_reply.find(written) == std::string::npos ||
        read_reply.find(read_back) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + write_reply + " / " + read_reply).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(WriteThenReadRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void HandshakeRoundTrip(benchmark::State& state) {
  tp::test::Pty pty;
  Bench bench(pty);
  for (auto _ : state) bench.post("/hw_proxy/handshake", "{}");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandshakeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
