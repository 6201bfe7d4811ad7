// Runs the built tillportd as a child process for start-up tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tillport::testing {

class ServiceProcess {
 public:
  // Starts `binary` with `args` in `cwd`; its standard output and error go
  // to files in `cwd`.
  ServiceProcess(const std::filesystem::path& binary, const std::filesystem::path& cwd,
                 std::vector<std::string> args = {});
  ~ServiceProcess();  // kills the child if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The exit status once the child ended within `timeout`, else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // True once something accepts TCP connections on 127.0.0.1:`port`
  // within `timeout`, false if the child exits or time runs out first.
  bool wait_listening(int port, std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the child, unless it has been seen to end.
  void send_signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// A TCP port that was free a moment ago.
int free_port();

// One plain HTTP/1.1 request to 127.0.0.1:`port`; returns the whole answer
// (status line, headers, body) or "" when the connection fails.
std::string http_get(int port, const std::string& path);

}  // namespace tillport::testing
