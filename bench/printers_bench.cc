// Several receipt printers at once, the job history's memory, and a USB
// printer found when it is plugged in.
//
//   Printers/1, Printers/3  receipts per second through one printer alone
//                           and through three at once (each its own driver,
//                           worker and queue, a serial printer on a
//                           pseudo-terminal at 115200 baud), each receipt the
//                           client's fixture, queued as print_xml_receipt
//                           queues it, up to its last byte; the same run, so
//                           the two compare. paced:0 takes the bytes as fast
//                           as they come (the service's own work), paced:1
//                           at the line's 115200 baud (what a shop sees)
//   KeptJob                 heap bytes per job the history keeps (the
//                           client's receipt, 50 kept), next to the job's
//                           own bytes
//   UsbArrival/1, /0        from a fake USB printer's arrival to a
//                           "connected" status, asked every 10 ms, with
//                           hot-plug events (1) and with a look at each
//                           query at most once a second (0); next to it
//                           StatusQuery, one status query of a printer
//                           that is there
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
//   cmake --build build-bench --target printers_bench
//   build-bench/bench/printers_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "escpos/serial_connection.h"
#include "escpos/usb_connection.h"
#include "platform/serial.h"
#include "plugins/escpos_driver.h"
#include "plugins/escpos_plugin.h"
#include "plugins/job_history.h"
#include "support/fake_usb.h"
#include "support/fixtures.h"
#include "support/pty.h"

#include "receipt_job.h"
#include "slow_printer.h"

namespace {

using namespace std::chrono_literals;
namespace tp = tillport;

std::string fixture_receipt() { return tp::test_support::read_fixture("client-receipt.xml"); }

// A printer on a pseudo-terminal: its driver, and a thread that takes
// everything it is sent and counts it.
class PtyPrinter {
 public:
  explicit PtyPrinter(bool paced) {
    tp::platform::SerialSettings settings;
    settings.device = pty_.slave_path();
    settings.baudrate = 115200;
    settings.write_timeout = 30s;
    driver_ = tp::plugins::make_driver<tp::plugins::ESCPOSDriver>(
        std::make_unique<tp::escpos::SerialConnection>(tp::platform::system_serial_ports(),
                                                       std::move(settings)),
        tp::plugins::ESCPOSDriver::Environment{});
    if (paced) {
      slow_ = std::make_unique<tp::bench::SlowPrinter>(pty_, 115200);
    } else {
      reader_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) received_ += pty_.read_some(50ms).size();
      });
    }
  }

  tp::plugins::ESCPOSDriver& driver() { return *driver_; }
  std::size_t received() const { return slow_ ? slow_->taken() : received_.load(); }

 private:
  tp::test::Pty pty_;
  std::shared_ptr<tp::plugins::ESCPOSDriver> driver_;
  std::atomic<std::size_t> received_{0};
  // Last: stopped first.
  std::unique_ptr<tp::bench::SlowPrinter> slow_;
  std::jthread reader_;
};

void Printers(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const bool paced = state.range(1) != 0;
  const std::string markup = fixture_receipt();
  const std::size_t job = tp::bench::receipt_job(markup).size();
  std::vector<std::unique_ptr<PtyPrinter>> printers;
  for (std::size_t i = 0; i < count; ++i) printers.push_back(std::make_unique<PtyPrinter>(paced));
  std::size_t receipts = 0;
  for (auto _ : state) {
    // Four receipts queued on each printer, then every byte awaited.
    std::vector<std::size_t> wanted;
    for (auto& printer : printers) {
      wanted.push_back(printer->received() + 4 * job);
      for (int r = 0; r < 4; ++r) {
        if (!printer->driver().queue_receipt(markup)) state.SkipWithError("queue full");
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      while (printers[i]->received() < wanted[i]) std::this_thread::sleep_for(1ms);
    }
    receipts += 4 * count;
  }
  state.counters["receipts_per_s"] =
      benchmark::Counter(static_cast<double>(receipts), benchmark::Counter::kIsRate);
  state.counters["job_bytes"] = static_cast<double>(job);
}
BENCHMARK(Printers)
    ->ArgNames({"printers", "paced"})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({1, 1})
    ->Args({3, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void KeptJob(benchmark::State& state) {
  const std::string bytes = tp::bench::receipt_job(fixture_receipt());
  constexpr std::size_t kJobs = 50;
  double per_job = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    auto history = std::make_unique<tp::plugins::JobHistory>();
    for (std::size_t i = 0; i < kJobs; ++i) {
      history->add(tp::plugins::JobKind::receipt, bytes, tp::plugins::JobOutcome::printed);
    }
    const std::size_t after = mallinfo2().uordblks;
    per_job = static_cast<double>(after - before) / kJobs;
    benchmark::DoNotOptimize(history);
  }
  state.counters["heap_bytes_per_job"] = per_job;
  state.counters["job_bytes"] = static_cast<double>(bytes.size());
  state.counters["overhead_per_job"] = per_job - static_cast<double>(bytes.size());
}
BENCHMARK(KeptJob)->Iterations(20);

// The driver of a USB printer on `bus`, as the plugin builds it.
std::shared_ptr<tp::plugins::ESCPOSDriver> usb_driver(tp::test::FakeUsbBus& bus) {
  std::vector<tp::platform::UsbPrinterTarget> candidates;
  for (const auto& device : tp::plugins::supported_devices()) {
    candidates.push_back({device.vendor, device.product, 0x82, 0x01, 0});
  }
  return tp::plugins::make_driver<tp::plugins::ESCPOSDriver>(
      std::make_unique<tp::escpos::UsbConnection>(bus, std::move(candidates),
                                                  tp::escpos::UsbConnection::Timeouts{}),
      tp::plugins::ESCPOSDriver::Environment{});
}

void UsbArrival(benchmark::State& state) {
  tp::test::FakeUsbBus bus;
  bus.set_hotplug(state.range(0) != 0);
  auto driver = usb_driver(bus);
  auto& printer = bus.add_device(0x04B8, 0x0E15);
  printer.unplug();
  // Unplugged, and looked at, as a printer switched off a while ago.
  benchmark::DoNotOptimize(driver->get_status({}));
  std::this_thread::sleep_for(1100ms);
  benchmark::DoNotOptimize(driver->get_status({}));
  double longest = 0;
  for (auto _ : state) {
    printer.queue_answer("\x12");
    const auto arrived = std::chrono::steady_clock::now();
    printer.plug();
    while (driver->get_status({}).status != "connected") std::this_thread::sleep_for(10ms);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    longest = std::max(longest, took);
    state.SetIterationTime(took);
    state.PauseTiming();
    printer.unplug();
    while (driver->get_status({}).status != "disconnected") std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // arrivals a little apart, as a person plugs
    state.ResumeTiming();
  }
  state.counters["longest_ms"] = longest * 1000;
}
BENCHMARK(UsbArrival)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void StatusQuery(benchmark::State& state) {
  tp::test::FakeUsbBus bus;
  auto& printer = bus.add_device(0x04B8, 0x0E15);
  auto driver = usb_driver(bus);
  for (auto _ : state) {
    printer.queue_answer("\x12");
    benchmark::DoNotOptimize(driver->get_status({}));
  }
}
BENCHMARK(StatusQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
