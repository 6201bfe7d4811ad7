// The soak behind bench/soak: the built tillportd with a serial receipt
// printer that is a pseudo-terminal read at full speed, loaded for a long
// while by kept-alive connections that mix handshake, status_json and the
// client's receipt (tests/fixtures/client-receipt-request.json). At the end
// it tells how many requests were made and how many failed, how many
// receipts were queued and how many reached the printer whole (each cut to
// cut, byte for byte what the encoder makes of the receipt), and the
// service's resident memory at the start, after a minute, after ten
// minutes and at the end; then, the load over, a burst of large bodies
// (kBurst connections each sending one of kBurstBytes at once) and the
// memory just after it and once the service has been idle kBurstIdle.
//
//   soak_runner <tillportd> [seconds] [connections]
//
// The service listens on BENCH_PORT, or on a free loopback port.
//
// Each connection sends handshake, status_json and a receipt in turn. The
// printer takes receipts more slowly than the connections can send them; a
// connection sends a handshake in a receipt's place while kInFlight
// receipts are queued and not yet printed, so the queue stays as short as a
// busy till's and the memory figures show the service, not the backlog.
// Exits 1 when anything failed: a request, a receipt, memory that grew by
// 5 % or more after the first minute, or memory that the burst left more
// than 5 % (and 8 MiB) above the end of the load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "escpos/escpos_printer.h"
#include "escpos/sink.h"
#include "plugins/escpos_plugin.h"
#include "receipt_job.h"
#include "receipt_layout/layout.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/pty.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tp = tillport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInFlight = 32;
constexpr int kBurst = 5;
constexpr std::size_t kBurstBytes = 48u << 20;
constexpr auto kBurstIdle = std::chrono::seconds(15);

// Set by SIGINT or SIGTERM: the load ends early, and the service is stopped
// and the figures printed as at the end.
std::atomic<bool> interrupted{false};
extern "C" void interrupt(int) { interrupted = true; }

bool over(Clock::time_point deadline) { return interrupted || Clock::now() >= deadline; }
constexpr std::string_view kTrue = R"({"jsonrpc":"2.0","result":true})";
constexpr std::string_view kCut = "\x1dVA";  // GS V 65: the full cut

// What the printer must receive for one receipt.
std::string encode_job(const std::string& markup) { return tp::bench::receipt_job(markup); }

// The printer: reads the pseudo-terminal as fast as bytes come and cuts
// the stream into receipts, each compared with the expected bytes.
class Printer {
 public:
  explicit Printer(std::string expected) : expected_(std::move(expected)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Printer() { stop(); }

  const std::string& device() const { return pty_.slave_path(); }
  std::size_t whole() const { return whole_; }
  std::size_t broken() const { return broken_; }
  std::size_t bytes() const { return bytes_; }

  // The bytes after the last cut, once stopped.
  std::size_t pending() const { return buffer_.size(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<char> chunk(1 << 16);
    while (!stopping_) {
      pollfd fd{pty_.master_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(pty_.master_fd(), chunk.data(), chunk.size());
      if (n <= 0) continue;
      bytes_ += static_cast<std::size_t>(n);
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
      split();
    }
  }

  // Takes the whole receipts off the front of the buffer. A receipt that
  // differs is counted broken, and what follows is read from its next cut.
  void split() {
    std::size_t at = 0;
    while (buffer_.size() - at >= expected_.size()) {
      if (buffer_.compare(at, expected_.size(), expected_) == 0) {
        ++whole_;
        at += expected_.size();
        continue;
      }
      ++broken_;
      const std::size_t cut = buffer_.find(kCut, at);
      at = cut == std::string::npos ? buffer_.size() : cut + kCut.size() + 1;
    }
    buffer_.erase(0, std::min(at, buffer_.size()));
  }

  tp::test::Pty pty_;
  const std::string expected_;
  std::string buffer_;  // the reader's own
  std::atomic<std::size_t> whole_{0}, broken_{0}, bytes_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The service as a child process, in a folder holding its config.ini.
class Service {
 public:
  Service(const std::string& binary, const fs::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "out.txt",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "err.txt",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string program = fs::absolute(binary).string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    const int failed =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + program);
  }
  ~Service() { stop(); }

  pid_t pid() const { return pid_; }

  // The resident memory, in KiB, and the threads.
  long rss_kib() const { return status_field("VmRSS:"); }
  long threads() const { return status_field("Threads:"); }

  // A number of /proc/<pid>/status, -1 when the process is gone.
  long status_field(std::string_view name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    }
    return -1;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Totals {
  std::atomic<std::size_t> requests{0}, errors{0}, queued{0};
  std::mutex mutex;  // guards first_error
  std::string first_error;

  void error(const std::string& what) {
    ++errors;
    std::lock_guard lock(mutex);
    if (first_error.empty()) first_error = what;
  }
};

// One kept-alive connection's loop until `deadline`.
void client(std::uint16_t port, Clock::time_point deadline, const std::string& receipt_body,
            const Printer& printer, Totals& totals) {
  const tp::test_support::HttpHeaders json = {{"Content-Type", "application/json"}};
  const std::string call = R"({"jsonrpc":"2.0","method":"call","params":{},"id":1})";
  std::optional<tp::test_support::HttpClient> connection;
  for (unsigned turn = 0; !over(deadline); ++turn) {
    const char* path = "/hw_proxy/handshake";
    const std::string* body = &call;
    if (turn % 3 == 1) {
      path = "/hw_proxy/status_json";
    } else if (turn % 3 == 2 && totals.queued - printer.whole() < kInFlight) {
      path = "/hw_proxy/print_xml_receipt";
      body = &receipt_body;
    }
    const bool receipt = body == &receipt_body;
    // Counted before the answer, so that the other connections see the
    // receipt in flight at once.
    if (receipt) ++totals.queued;
    try {
      if (!connection) connection.emplace("127.0.0.1", port);
      const auto reply = connection->request("POST", path, *body, json);
      ++totals.requests;
      const bool ok = reply.status == 200 &&
                      (path == std::string_view("/hw_proxy/status_json") || reply.body == kTrue);
      if (!ok) {
        if (receipt) --totals.queued;
        totals.error(std::string(path) + " answered " + std::to_string(reply.status) + ": " +
                     reply.body.substr(0, 200));
      }
      if (!reply.keep_alive) connection.reset();
    } catch (const std::exception& e) {
      ++totals.requests;
      if (receipt) --totals.queued;
      totals.error(std::string(path) + ": " + e.what());
      connection.reset();
    }
  }
}

// kBurst large bodies at once, each a JSON call whose one argument is
// kBurstBytes long: the service reads, parses and drops them. The count of
// those answered 200.
int burst(std::uint16_t port) {
  const std::string body = R"({"jsonrpc":"2.0","method":"call","params":{"pad":")" +
                           std::string(kBurstBytes, 'x') + R"("},"id":1})";
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kBurst; ++i) {
    senders.emplace_back([&] {
      try {
        tp::test_support::HttpClientOptions options;
        options.timeout = 60s;
        tp::test_support::HttpClient connection("127.0.0.1", port, options);
        const auto reply = connection.request("POST", "/hw_proxy/handshake", body,
                                              {{"Content-Type", "application/json"}});
        if (reply.status == 200) ++answered;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "burst: %s\n", e.what());
      }
    });
  }
  for (auto& sender : senders) sender.join();
  return answered;
}

// Until the service says it listens (another program may hold the port).
bool wait_listening(Service& service, const fs::path& log) {
  for (int i = 0; i < 200 && service.running(); ++i) {
    if (tp::test_support::read_file(log).find(" listening on ") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string percent(long from, long to) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f %%", from > 0 ? 100.0 * (to - from) / from : 0.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tillportd> [seconds] [connections]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const auto duration = std::chrono::seconds(argc > 2 ? std::atol(argv[2]) : 600);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
  const char* port_text = std::getenv("BENCH_PORT");
  const auto port = port_text ? static_cast<std::uint16_t>(std::atoi(port_text)) : free_port();

  const std::string receipt_body = tp::test_support::read_fixture("client-receipt-request.json");
  const std::string markup =
      nlohmann::json::parse(receipt_body)["params"]["receipt"].get<std::string>();
  // As the print route hands it to the printer.
  const std::string expected = encode_job(tp::plugins::rewrite_ean13(markup));

  std::signal(SIGINT, interrupt);
  std::signal(SIGTERM, interrupt);
  Printer printer(expected);
  tp::test_support::TempDir dir("tillport-soak");
  std::ofstream(dir.path() / "config.ini")
      << "[server]\nhost = 127.0.0.1\nport = " << port
      << "\ncors_origins = *\n"
         "; all the connections come from 127.0.0.1\n"
         "max_connections_per_address = 1024\n"
         "[localization]\nlocale = en_US\n"
         "[application]\ndrivers = escpos_driver,odoo8\nprint_status_start = false\n"
         "[escpos_driver]\ndevice_type = serial\nserial_device_name = "
      << printer.device()
      << "\nserial_baudrate = 115200\nserial_bytesize = 8\nserial_timeout = 10\n";
  Service service(binary, dir.path());
  if (!wait_listening(service, dir.path() / "err.txt")) {
    std::fprintf(stderr, "the service did not start on port %u:\n%s\n", port,
                 tp::test_support::read_file(dir.path() / "err.txt").c_str());
    return 1;
  }

  std::printf("soak: %lld s, %d connections, receipts of %zu bytes, at most %zu in flight\n",
              static_cast<long long>(duration.count()), connections, expected.size(), kInFlight);
  std::fflush(stdout);
  const long rss_start = service.rss_kib();
  Totals totals;
  const auto begin = Clock::now();
  const auto deadline = begin + duration;
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] { client(port, deadline, receipt_body, printer, totals); });
  }
  // Samples at each minute, the first one being the reference.
  long rss_minute = -1;
  long rss_ten_minutes = -1;
  long rss_peak = rss_start;
  long threads_peak = service.threads();
  for (auto next = begin + 10s; !over(deadline); next += 10s) {
    while (!over(std::min(next, deadline))) std::this_thread::sleep_for(100ms);
    const long rss = service.rss_kib();
    rss_peak = std::max(rss_peak, rss);
    threads_peak = std::max(threads_peak, service.threads());
    if (rss_minute < 0 && Clock::now() - begin >= 60s) rss_minute = rss;
    if (rss_ten_minutes < 0 && Clock::now() - begin >= 600s) rss_ten_minutes = rss;
    std::printf(
        "  %4lld s: %zu requests, %zu errors, %zu receipts queued, %zu printed, %ld KiB, %ld "
        "threads\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count()),
        totals.requests.load(), totals.errors.load(), totals.queued.load(), printer.whole(), rss,
        service.threads());
    std::fflush(stdout);
  }
  for (auto& thread : clients) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const long rss_end = service.rss_kib();
  const long threads_end = service.threads();
  if (rss_minute < 0) rss_minute = rss_end;

  // The printer finishes what is queued: until every receipt is in, or no
  // byte came for 10 s.
  std::size_t seen = printer.bytes();
  for (auto quiet_since = Clock::now();
       printer.whole() + printer.broken() < totals.queued && Clock::now() - quiet_since < 10s;) {
    std::this_thread::sleep_for(50ms);
    if (printer.bytes() != seen) {
      seen = printer.bytes();
      quiet_since = Clock::now();
    }
  }
  // The burst, on the service at rest.
  const int burst_answered = burst(port);
  const long rss_burst = service.rss_kib();
  std::this_thread::sleep_for(kBurstIdle);
  const long rss_burst_idle = service.rss_kib();

  const bool alive = service.running();
  service.stop();
  printer.stop();

  const std::size_t requests = totals.requests;
  std::printf("\n| figure | value |\n|---|---|\n");
  std::printf("| duration | %.0f s, %d connections |\n", seconds, connections);
  std::printf("| requests | %zu (%.0f/s) |\n", requests, requests / seconds);
  std::printf("| errors | %zu |\n", totals.errors.load());
  std::printf("| receipts queued | %zu |\n", totals.queued.load());
  std::printf("| receipts arrived whole | %zu |\n", printer.whole());
  std::printf("| receipts broken | %zu (and %zu bytes after the last cut) |\n", printer.broken(),
              printer.pending());
  std::printf("| resident memory at start | %ld KiB |\n", rss_start);
  std::printf("| resident memory after 1 minute | %ld KiB |\n", rss_minute);
  if (rss_ten_minutes >= 0) {
    std::printf("| resident memory after 10 minutes | %ld KiB (%s since the first minute) |\n",
                rss_ten_minutes, percent(rss_minute, rss_ten_minutes).c_str());
  }
  std::printf(
      "| resident memory at the end | %ld KiB (%s since the first minute; peak %ld KiB) |\n",
      rss_end, percent(rss_minute, rss_end).c_str(), rss_peak);
  std::printf("| burst of %d bodies of %zu MiB at once | %d answered 200 |\n", kBurst,
              kBurstBytes >> 20, burst_answered);
  std::printf("| resident memory just after the burst | %ld KiB |\n", rss_burst);
  std::printf(
      "| resident memory %lld s after the burst | %ld KiB (%s since the end of the load) |\n",
      static_cast<long long>(kBurstIdle.count()), rss_burst_idle,
      percent(rss_end, rss_burst_idle).c_str());
  // Each thread the service starts for slow handlers may take a malloc
  // arena of its own, which stays: the memory follows the most threads.
  std::printf("| service threads at the end | %ld (most seen %ld) |\n", threads_end, threads_peak);
  if (!totals.first_error.empty()) std::printf("first error: %s\n", totals.first_error.c_str());
  const std::string log = tp::test_support::read_file(dir.path() / "err.txt");
  if (log.find('\n') != log.rfind('\n')) {
    std::printf("the service's log (beyond its first line):\n%s", log.c_str());
  }

  const bool held = alive && totals.errors == 0 && printer.broken() == 0 &&
                    printer.pending() == 0 && printer.whole() == totals.queued &&
                    rss_end < rss_minute * 105 / 100 && burst_answered == kBurst &&
                    rss_burst_idle < rss_end * 105 / 100 + 8192;
  std::printf("%s\n", held ? "the service held" : "THE SERVICE DID NOT HOLD");
  return held ? 0 : 1;
}
