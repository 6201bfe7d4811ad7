// The receipt of a client from version 13 on, as its browser draws it: a
// 512x1200 JPEG posted to /hw_proxy/default_printer_action, which answers
// once the printer has taken the job's last byte. Next to it, in the same
// run and on the same printers, the older clients' print_xml_receipt of the
// client's receipt (tests/fixtures), which answers as soon as it is queued.
//
//   ActionAnswer/serial     default_printer_action to its answer, on a
//                           serial printer on a pseudo-terminal that takes
//                           bytes at 115200 baud
//   ActionAnswer/preview    the same on the preview printer (no wire: the
//                           service's work and the preview's drawing)
//   XmlReceipt/serial, /preview   print_xml_receipt of the fixture: its
//                           answer, and (counter last_byte_ms) its last byte;
//   XmlReceipt/journal      the same on the serial printer with a
//                           journal_folder, whose file of the receipt is
//                           written before the answer
//   OwnShare                the service's own work on the JPEG, split:
//                           decode (Base64 and JPEG), raster (scale and
//                           threshold or dither), encode (GS v 0 bands and
//                           cut); counters give each in ms, the job's bytes
//                           and their time on a 115200-baud wire
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
//   cmake --build build-bench --target printer_action_bench
//   build-bench/bench/printer_action_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "core/http_app.h"
#include "escpos/escpos_printer.h"
#include "escpos/raster.h"
#include "escpos/sink.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "receipt_layout/image.h"
#include "support/browser_receipt.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/pty.h"
#include "support/temp_dir.h"

#include "photo.h"  // stb_image_write's implementation
#include "receipt_job.h"
#include "slow_printer.h"

namespace {

using namespace std::chrono_literals;
namespace tp = tillport;
using Clock = std::chrono::steady_clock;

constexpr int kBaud = 115200;

std::string base64(const std::string& data) {
  return ::tillport::base64::encode(data);
}

// The browser's receipt as the client sends it: a JPEG of quality 90.
const std::string& receipt_jpeg() {
  static const std::string image = [] {
    const tp::test_support::GreyPicture drawn = tp::test_support::browser_receipt(512, 1200);
    std::string jpeg;
    stbi_write_jpg_to_func(
        [](void* out, void* data, int size) {
          static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        },
        &jpeg, drawn.width, drawn.height, 1, drawn.luma.data(), 90);
    return base64(jpeg);
  }();
  return image;
}

// What the printer receives for the action's job.
std::string action_job() {
  tp::escpos::StringSink sink;
  tp::escpos::EscposPrinter printer(sink);
  printer.begin_job();
  printer.receipt_image(
      tp::receipt_layout::decode_image(tp::receipt_layout::decode_base64(receipt_jpeg())));
  printer.cut(false);
  return sink.bytes();
}

std::string call(const tp::http::Json& params) {
  return tp::http::Json({{"jsonrpc", "2.0"}, {"method", "call"}, {"params", params}, {"id", 1}})
      .dump();
}

// The service with one printer and a kept-alive client.
class Service {
 public:
  explicit Service(const std::string& printer)
      : config_(tp::Config::parse("[application]\ndrivers = escpos_driver,odoo8\n" + printer)) {
    tp::plugins::PluginContext context{config_, app_, drivers_};
    tp::plugins::load_plugins(context);
    tp::http::ServerOptions options = tp::test_support::loopback_options();
    options.max_request_size = 8u << 20;
    server_ = std::make_unique<tp::test_support::RunningServer>(app_, options);
    client_ = std::make_unique<tp::test_support::HttpClient>("127.0.0.1", server_->port());
  }
  ~Service() {
    client_.reset();
    server_.reset();
  }

  std::string post(const std::string& path, const std::string& body) {
    auto reply = client_->request("POST", path, body, {{"Content-Type", "application/json"}});
    if (reply.status != 200) throw std::runtime_error("HTTP " + std::to_string(reply.status));
    return reply.body;
  }

 private:
  tp::Config config_;
  tp::http::App app_;
  tp::plugins::DriverRegistry drivers_;
  std::unique_ptr<tp::test_support::RunningServer> server_;
  std::unique_ptr<tp::test_support::HttpClient> client_;
};

std::string serial_section(const std::string& device) {
  return "[escpos_driver]\ndevice_type = serial\nserial_device_name = " + device +
         "\nserial_baudrate = " + std::to_string(kBaud) +
         "\nserial_bytesize = 8\nserial_timeout = 30\n";
}

std::string preview_section(const std::filesystem::path& folder) {
  return "[escpos_driver]\ndevice_type = preview\npreview_folder = " + folder.string() + "\n";
}

// Waits for the slow printer to have taken `total` bytes.
bool drained(const tp::bench::SlowPrinter& printer, std::size_t total) {
  const auto deadline = Clock::now() + 60s;
  while (printer.taken() < total) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void ActionAnswer(benchmark::State& state) {
  const bool serial = state.range(0) == 0;
  const std::string body =
      call({{"data", {{"action", "print_receipt"}, {"receipt", receipt_jpeg()}}}});
  const std::size_t size = action_job().size();
  tp::test::Pty pty;
  tp::bench::SlowPrinter printer(pty, kBaud);
  tp::test_support::TempDir folder;
  Service service(serial ? serial_section(pty.slave_path()) : preview_section(folder.path()));
  std::size_t total = 0;
  double after_answer_ms = 0;
  for (auto _ : state) {
    const std::string answer = service.post("/hw_proxy/default_printer_action", body);
    if (answer != R"({"jsonrpc":"2.0","result":true})") {
      state.SkipWithError(("answered " + answer).c_str());
      break;
    }
    if (serial) {
      // Not part of the answer's time: the line still carries what its
      // buffers hold.
      state.PauseTiming();
      const auto answered = Clock::now();
      total += size;
      if (!drained(printer, total)) state.SkipWithError("the receipt did not arrive whole");
      after_answer_ms += ms_since(answered);
      state.ResumeTiming();
    }
  }
  state.counters["job_bytes"] = static_cast<double>(size);
  state.counters["wire_ms"] = static_cast<double>(size) * 10 * 1000 / kBaud;
  if (serial) {
    state.counters["last_byte_after_answer_ms"] =
        after_answer_ms / static_cast<double>(state.iterations());
  }
}
BENCHMARK(ActionAnswer)
    ->ArgName("serial0_preview1")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void XmlReceipt(benchmark::State& state) {
  const bool journal = state.range(0) == 2;
  const bool serial = state.range(0) == 0 || journal;
  const std::string markup = tp::test_support::read_fixture("client-receipt.xml");
  const std::string body = call({{"receipt", markup}});
  const std::size_t size = tp::bench::receipt_job(markup).size();
  tp::test::Pty pty;
  tp::bench::SlowPrinter printer(pty, kBaud);
  tp::test_support::TempDir folder;
  Service service(journal  ? serial_section(pty.slave_path()) +
                                "journal_folder = " + (folder.path() / "journal").string() + "\n"
                  : serial ? serial_section(pty.slave_path())
                           : preview_section(folder.path()));
  std::size_t total = 0;
  double last_byte_ms = 0;
  for (auto _ : state) {
    const auto asked = Clock::now();
    service.post("/hw_proxy/print_xml_receipt", body);
    state.PauseTiming();
    total += size;
    if (serial && !drained(printer, total)) state.SkipWithError("the receipt did not arrive whole");
    if (!serial) std::this_thread::sleep_for(200ms);  // let the worker draw it
    last_byte_ms += ms_since(asked);
    state.ResumeTiming();
  }
  state.counters["job_bytes"] = static_cast<double>(size);
  state.counters["wire_ms"] = static_cast<double>(size) * 10 * 1000 / kBaud;
  if (serial)
    state.counters["last_byte_ms"] = last_byte_ms / static_cast<double>(state.iterations());
}
BENCHMARK(XmlReceipt)
    ->ArgName("serial0_preview1_journal2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The service's own work on the action's JPEG, in its three steps.
void OwnShare(benchmark::State& state) {
  const std::string& text = receipt_jpeg();
  const tp::escpos::Profile profile;
  double decode_ms = 0, raster_ms = 0, encode_ms = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const tp::receipt_layout::Image image =
        tp::receipt_layout::decode_image(tp::receipt_layout::decode_base64(text));
    decode_ms += ms_since(start);
    start = Clock::now();
    const tp::escpos::Bitmap bitmap =
        tp::escpos::to_bitmap(tp::escpos::scale_to_width(image, profile.dots));
    raster_ms += ms_since(start);
    start = Clock::now();
    tp::escpos::StringSink sink;
    tp::escpos::write_raster(bitmap, profile.raster_band_rows, sink);
    tp::escpos::EscposPrinter(sink).cut(false);
    encode_ms += ms_since(start);
    bytes = sink.bytes().size();
    benchmark::DoNotOptimize(bytes);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = decode_ms / n;
  state.counters["raster_ms"] = raster_ms / n;
  state.counters["encode_ms"] = encode_ms / n;
  state.counters["job_bytes"] = static_cast<double>(bytes);
  state.counters["wire_ms_115200"] = static_cast<double>(bytes) * 10 * 1000 / kBaud;
}
BENCHMARK(OwnShare)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
