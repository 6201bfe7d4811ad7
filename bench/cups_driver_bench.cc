// A one-page PDF from the client's request to a job in the queue of a
// private cupsd (started here, on a loopback port, its printer stopped so
// that jobs stay queued and nothing else loads the server), next to lp
// submitting the same file to the same server.
//
//   PrintDataToQueue  POST /cups/printData over a kept-alive loopback
//                     connection until its reply, which carries the job id
//                     once the server has queued the job
//   LpToQueue         `lp -h <server> -d <printer> <file>` until it exits,
//                     the reference: what a shell script would pay
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
//   cmake --build build-bench --target cups_driver_bench
//   build-bench/bench/cups_driver_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "core/http_app.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/private_cupsd.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace tp = tillport;
using tp::test_support::PrivateCupsd;

std::string base64(const std::string& data) {
  return ::tillport::base64::encode(data);
}

// The server, the file, and the service pointed at the server, shared by
// both benchmarks so that they run against the same queue.
struct Setup {
  PrivateCupsd cupsd{{{"Bench", PrivateCupsd::State::stopped}}};
  tp::test_support::TempDir folder;
  std::string pdf = tp::test_support::one_page_pdf();
  std::string pdf_path;
  tp::Config config = tp::Config::parse("[application]\ndrivers = cups_driver\n");
  tp::http::App app;
  tp::plugins::DriverRegistry drivers;
  std::unique_ptr<tp::test_support::RunningServer> server;

  Setup() {
    ::setenv("CUPS_SERVER", cupsd.server().c_str(), 1);
    pdf_path = (folder.path() / "page.pdf").string();
    tp::test_support::write_file(pdf_path, pdf);
    tp::plugins::PluginContext context{config, app, drivers};
    tp::plugins::load_plugins(context);
    server = std::make_unique<tp::test_support::RunningServer>(app);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void PrintDataToQueue(benchmark::State& state) {
  Setup& s = setup();
  const std::string body = std::string(R"({"args":["Bench",")") + base64(s.pdf) + R"("]})";
  tp::test_support::HttpClient client("127.0.0.1", s.server->port());
  const tp::test_support::HttpHeaders headers = {{"Content-Type", "application/json"}};
  for (auto _ : state) {
    auto reply = client.request("POST", "/cups/printData", body, headers);
    if (reply.status != 200) {
      state.SkipWithError(("print failed: " + reply.body).c_str());
      break;
    }
  }
}
BENCHMARK(PrintDataToQueue)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void LpToQueue(benchmark::State& state) {
  Setup& s = setup();
  const std::string server = s.cupsd.server();
  std::vector<std::string> args = {"lp", "-h", server, "-d", "Bench", s.pdf_path};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "lp", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start lp (Debian's cups-client)");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("lp failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(LpToQueue)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
