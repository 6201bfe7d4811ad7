// A Toledo scale on a pseudo-terminal for the scale's HTTP load test
// (bench/scale_load): answers every weight request with a fixed weight.
// Prints the device path to give as [scale_driver] port, then serves until
// SIGINT or SIGTERM, and prints how many requests it answered and at what
// rate, which shows whether polling kept its cadence under load.
//
//   build-bench/bench/scale_simulator [answer]      (answer: default 1.234)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/pty.h"
#include "support/toledo_simulator.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait() takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string answer = argc > 1 ? argv[1] : "1.234";
  tillport::test::Pty pty;
  std::printf("%s\n", pty.slave_path().c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  std::size_t requests = 0;
  {
    tillport::test::ToledoSimulator scale(pty, tillport::test::toledo_frame(answer));
    int signal = 0;
    sigwait(&stop, &signal);
    scale.stop();
    requests = scale.requests();
    const auto times = scale.request_times();
    if (times.size() > 1) {
      const double span = std::chrono::duration<double>(times.back() - times.front()).count();
      std::printf("scale: %zu requests, %.2f per second while polled\n", requests,
                  static_cast<double>(times.size() - 1) / span);
    } else {
      std::printf("scale: %zu requests\n", requests);
    }
  }
  const double alive =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("scale: up %.1f s\n", alive);
  return 0;
}
