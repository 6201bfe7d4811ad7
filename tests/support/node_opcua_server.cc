#include "support/node_opcua_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef TILLPORT_SOURCE_DIR
#error "TILLPORT_SOURCE_DIR must name the source tree"
#endif
#ifndef TILLPORT_BINARY_DIR
#error "TILLPORT_BINARY_DIR must name the build tree"
#endif

namespace tillport::test_support {

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path server_source() { return fs::path(TILLPORT_SOURCE_DIR) / "tests/opcua/server"; }

// Holds an exclusive lock on a file for the scope, so that two test
// programs of one build tree do not install at once.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      throw std::runtime_error("cannot lock " + path.string());
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

fs::path NodeOpcUaServer::node_dir() { return fs::path(TILLPORT_BINARY_DIR) / "node"; }

void NodeOpcUaServer::install() {
  fs::path dir = node_dir();
  fs::create_directories(dir);
  FileLock lock(dir / ".install.lock");
  // server.js always follows the source; the packages only when the lock
  // file changed.
  fs::copy_file(server_source() / "server.js", dir / "server.js",
                fs::copy_options::overwrite_existing);
  std::string wanted = read_text(server_source() / "package-lock.json");
  fs::path stamp = dir / ".installed-lock.json";
  if (fs::exists(dir / "node_modules") && fs::exists(stamp) && read_text(stamp) == wanted) return;

  fs::copy_file(server_source() / "package.json", dir / "package.json",
                fs::copy_options::overwrite_existing);
  fs::copy_file(server_source() / "package-lock.json", dir / "package-lock.json",
                fs::copy_options::overwrite_existing);
  fs::path log = dir / "npm-ci.log";
  std::string command =
      "cd '" + dir.string() + "' && npm ci --no-audit --no-fund --loglevel=error > npm-ci.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("npm ci failed in " + dir.string() + ":\n" + read_text(log));
  }
  std::ofstream(stamp, std::ios::binary) << wanted;
}

NodeOpcUaServer::NodeOpcUaServer(std::uint16_t port, const std::string& name,
                                 std::chrono::seconds startup, bool secure_only)
    : port_(port),
      log_(node_dir() / ("server-" + name + ".log")),
      pki_(node_dir() / ("pki-" + name)) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string script = (node_dir() / "server.js").string();
  std::string port_text = std::to_string(port);
  std::string pki = (node_dir() / ("pki-" + name)).string();
  std::string log = log_.string();
  // node-opcua logs to standard output for as long as it runs: both
  // streams go to the log file, where the "ready" line is looked for.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("cannot write " + log);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    if (secure_only) ::setenv("OPCUA_TEST_SECURE_ONLY", "1", 1);
    const char* argv[] = {"node", script.c_str(), port_text.c_str(), pki.c_str(), nullptr};
    ::execvp("node", const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(in[0]);
  ::close(log_fd);
  stdin_fd_ = in[1];
  if (pid_ < 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
    throw std::runtime_error("fork");
  }

  auto deadline = std::chrono::steady_clock::now() + startup;
  const std::string ready = "ready " + port_text + "\n";
  while (read_text(log_).find(ready) == std::string::npos) {
    int status = 0;
    bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (exited) pid_ = -1;
    if (exited || std::chrono::steady_clock::now() >= deadline) {
      stop();
      throw std::runtime_error("The OPC UA test server did not start on port " + port_text + ":\n" +
                               read_text(log_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

NodeOpcUaServer::~NodeOpcUaServer() { stop(); }

void NodeOpcUaServer::stop() noexcept {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool tcp_port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace tillport::test_support
