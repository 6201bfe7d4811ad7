// The receipt printer's whole path: the client's receipt (the fixture) posted
// to /hw_proxy/print_xml_receipt over a kept-alive loopback connection,
// queued, rendered by the worker and written to a serial printer that is a
// pseudo-terminal, up to its last byte.
//
//   ReceiptToLastByte      receipts per second at full speed: one request,
//                          then wait for every byte of that receipt
//   ReceiptToLastByteNetwork  the same to a network printer on loopback
//   ReplyWhilePrinterBusy  how long the client waits for its answer while
//                          the printer drains at 19200 baud with receipts
//                          queued ahead (it must not wait for printing)
//   HandshakeRoundTrip     the same connection's round trip with no work,
//                          for comparison
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
//   cmake --build build-bench --target escpos_driver_bench
//   build-bench/bench/escpos_driver_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/http_app.h"
#include "escpos/escpos_printer.h"
#include "escpos/sink.h"
#include "platform/network_interfaces.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "receipt_layout/layout.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/pty.h"
#include "support/tcp_printer.h"

#include "receipt_job.h"
#include "slow_printer.h"

namespace {

using namespace std::chrono_literals;
namespace tp = tillport;

std::string fixture_receipt() { return tillport::test_support::read_fixture("client-receipt.xml"); }

// The bytes of one receipt task: rendered document and the final cut.
std::size_t job_size(const std::string& markup) { return tp::bench::receipt_job(markup).size(); }

std::string request_body(const std::string& markup) {
  tp::http::Json body = {{"jsonrpc", "2.0"}, {"method", "call"}, {"params", {{"receipt", markup}}}};
  return body.dump();
}

// The [escpos_driver] section of a serial printer on `device`.
std::string serial_printer(const std::string& device) {
  return "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + device +
         "\nserial_baudrate = 115200\nserial_bytesize = 8\nserial_timeout = 30\n";
}

// The [escpos_driver] section of a network printer on a loopback port.
std::string network_printer(std::uint16_t port) {
  return "[escpos_driver]\ndevice_type = network\nnetwork_host = 127.0.0.1\nnetwork_port = " +
         std::to_string(port) + "\n";
}

// The service with the receipt printer `printer` (a section) and a
// kept-alive client.
class Bench {
 public:
  explicit Bench(const std::string& printer)
      : config_(tp::Config::parse("[application]\ndrivers = escpos_driver,odoo8\n" + printer +
                                  "[server]\nport = 8069\n")) {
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

void ReceiptToLastByte(benchmark::State& state) {
  const std::string receipt = fixture_receipt();
  const std::string body = request_body(receipt);
  const std::size_t size = job_size(receipt);
  tp::test::Pty pty;
  Bench bench(serial_printer(pty.slave_path()));
  for (auto _ : state) {
    bench.post("/hw_proxy/print_xml_receipt", body);
    if (pty.read_exact(size, 10s).size() != size) {
      state.SkipWithError("the receipt did not arrive whole");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(ReceiptToLastByte)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same receipt to a network printer on loopback: a connection per
// receipt, as the driver opens one per job.
void ReceiptToLastByteNetwork(benchmark::State& state) {
  const std::string receipt = fixture_receipt();
  const std::string body = request_body(receipt);
  const std::size_t size = job_size(receipt);
  tp::test::TcpPrinter printer({.status = tp::test::TcpPrinter::kSilent});
  Bench bench(network_printer(printer.port()));
  std::size_t total = 0;
  for (auto _ : state) {
    bench.post("/hw_proxy/print_xml_receipt", body);
    total += size;
    if (!printer.wait_received(total, 10s)) {
      state.SkipWithError("the receipt did not arrive whole");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(ReceiptToLastByteNetwork)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ReplyWhilePrinterBusy(benchmark::State& state) {
  const std::string body = request_body(fixture_receipt());
  tp::test::Pty pty;
  // Declared before the service, so that it still drains while the service
  // ends (its worker finishes the receipt it is printing).
  tp::bench::SlowPrinter printer(pty, 19200);
  Bench bench(serial_printer(pty.slave_path()));
  // Keep the printer busy from the start: receipts queued ahead.
  for (int i = 0; i < 3; ++i) bench.post("/hw_proxy/print_xml_receipt", body);
  for (auto _ : state) bench.post("/hw_proxy/print_xml_receipt", body);
  state.SetItemsProcessed(state.iterations());
}
// Bounded: every request queues a receipt that takes the slow printer about
// a second, and the queue is dropped at the end.
BENCHMARK(ReplyWhilePrinterBusy)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void HandshakeRoundTrip(benchmark::State& state) {
  tp::test::Pty pty;
  Bench bench(serial_printer(pty.slave_path()));
  for (auto _ : state) bench.post("/hw_proxy/handshake", "{}");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandshakeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
