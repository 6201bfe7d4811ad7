// A whole successful payment (handshake, frame, acknowledgement, the
// terminal's answer and the closing EOT) against a terminal simulated on a
// pseudo-terminal that answers at once, split into the time spent waiting
// for the terminal's bytes (inside the port's reads) and the service's own
// work (everything else: opening and closing the port, building and writing
// the frame, checking and parsing the answer, logging).
//
// Reference in the same run: the same number of one-byte round trips
// through the same simulator, which is what the protocol's waits cost on
// this machine when the terminal answers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "payment_terminal/driver.h"
#include "support/pty.h"
#include "support/terminal_simulator.h"

namespace {

using namespace tillport;
using Clock = std::chrono::steady_clock;

// Adds up the time the driver spends inside read(), waiting for the
// terminal.
class TimedPort : public platform::SerialPort {
 public:
  TimedPort(std::unique_ptr<platform::SerialPort> port, std::atomic<std::int64_t>& waited)
      : port_(std::move(port)), waited_(waited) {}
  std::string read(std::size_t n, std::chrono::milliseconds timeout) override {
    const auto start = Clock::now();
    std::string got = port_->read(n, timeout);
    waited_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return got;
  }
  void write(std::string_view bytes) override { port_->write(bytes); }
  void flush_input() override { port_->flush_input(); }
  bool is_open() const override { return port_->is_open(); }
  void close() noexcept override { port_->close(); }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  std::atomic<std::int64_t>& waited_;
};

class TimedPorts : public platform::SerialPorts {
 public:
  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings& settings) override {
    return std::make_unique<TimedPort>(platform::system_serial_ports().open(settings), waited_ns);
  }
  std::vector<platform::PortInfo> list() override { return {}; }

  std::atomic<std::int64_t> waited_ns{0};
};

// Keeps warnings and errors, as a shop's default logging does; lines below
// are dropped before they are built where the driver asks first.
class ShopLog final : public payment_terminal::Log {
 public:
  bool enabled_for(Level level) const override { return level >= Level::warning; }
  void write(Level level, std::string_view line) override {
    if (enabled_for(level)) kept += line.size();
  }
  std::size_t kept = 0;
};

const char* const kPayment = R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "EUR"})";

void BM_SuccessfulPayment(benchmark::State& state) {
  test::Pty pty;
  test::TerminalSimulator terminal(pty, {});
  TimedPorts ports;
  ShopLog log;
  payment_terminal::Driver driver(
      {{std::string(payment_terminal::kDeviceNameKey), pty.slave_path()}},
      payment_terminal::Environment{&ports, &log, {}});
  std::int64_t total_ns = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = driver.transaction_start(kPayment);
    total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the payment failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double waited_us = static_cast<double>(ports.waited_ns.load()) / n / 1000.0;
  const double total_us = static_cast<double>(total_ns) / n / 1000.0;
  state.counters["exchange_us"] = total_us;
  state.counters["terminal_wait_us"] = waited_us;
  state.counters["own_work_us"] = total_us - waited_us;
}
BENCHMARK(BM_SuccessfulPayment)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Five one-byte round trips through the simulator's thread, as many as the
// terminal answers in a successful exchange (ACK, ACK, ENQ, answer, EOT).
void BM_ReferenceFiveRoundTrips(benchmark::State& state) {
  test::Pty pty;
  test::PtySimulator echo(pty, [](std::string_view chunk) { return std::string(chunk); });
  platform::SerialSettings settings;
  settings.device = pty.slave_path();
  auto port = platform::system_serial_ports().open(settings);
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      port->write("\x05");
      if (port->read(1, std::chrono::seconds(3)).size() != 1) {
        state.SkipWithError("no echo");
        return;
      }
    }
  }
}
BENCHMARK(BM_ReferenceFiveRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
