// A CUPS server of the test's own: Debian's cupsd started in the
// foreground on a fresh folder (configuration, spool, logs) and a free
// loopback port, never the machine's own server.
//
//   PrivateCupsd cupsd({{"Counter"}, {"Office", PrivateCupsd::State::stopped}});
//   ::setenv("CUPS_SERVER", cupsd.server().c_str(), 1);
//   ... code under test prints on "Counter" ...
//   cupsd.wait_for_job(job);                   // processed and written out
//   read_file(cupsd.device_file("Counter"));   // the bytes the "printer" got
//
// Each printer writes what it prints to a file of the folder (a "file:"
// device, which the server allows with FileDevice Yes), through a driver
// that passes any document on unchanged, so a PDF reaches the file as it
// was sent. A stopped printer accepts jobs and keeps them queued.
//
// The server is started by pid and stopped by that pid when the object is
// dropped (SIGTERM, then SIGKILL after a bound), on every path. When it
// cannot start (cupsd is not installed, it exits at once, or it does not
// answer within kStartTimeout), the constructor throws std::runtime_error
// with the reason and the end of the server's error log.
//
// Threads: one thread builds and drops it; the queries may run on any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tillport::test_support {

class PrivateCupsd {
 public:
  static constexpr std::chrono::seconds kStartTimeout{30};

  enum class State { idle, stopped };
  struct Printer {
    std::string name;
    State state = State::idle;
  };

  // A job as the server reports it (Get-Job-Attributes).
  struct Job {
    std::string name;     // job-name: the title
    std::string printer;  // the destination's name, from job-printer-uri
    int copies = 1;
    int state = 0;                     // job-state: 3 pending ... 9 completed
    std::vector<std::string> options;  // "name=value" of the other job attributes asked for
  };

  explicit PrivateCupsd(std::vector<Printer> printers);
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", as CUPS_SERVER and lp's -h take it.
  std::string server() const;
  pid_t pid() const { return pid_; }

  // Where `printer` writes what it prints.
  std::filesystem::path device_file(const std::string& printer) const;

  // The job's attributes; nothing when the server does not know the job.
  std::optional<Job> job(int id) const;
  // Waits until the job is completed (and its bytes are in the device
  // file); false after `timeout`.
  bool wait_for_job(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The last lines of the server's error log, for failure messages.
  std::string error_log_tail() const;

 private:
  void write_configuration(const std::vector<Printer>& printers);
  void spawn();
  void wait_until_answering(std::size_t printers);
  void stop() noexcept;

  TempDir root_{"tillport-cupsd"};
  int port_ = 0;
  pid_t pid_ = -1;
};

// A one-page PDF document (a page with one line of text), as clients send.
std::string one_page_pdf();

}  // namespace tillport::test_support
