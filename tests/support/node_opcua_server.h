// The OPC UA server of the tests: tests/opcua/server/server.js on
// node-opcua, installed from the npm registry into <build>/node (never
// globally) and run as a child process on a loopback port.
//
//   NodeOpcUaServer::install();            // once per test program
//   NodeOpcUaServer server(free_tcp_port(), "main");
//   ... "opc.tcp://127.0.0.1:" + std::to_string(server.port()) ...
//
// The child is stopped by its pid when the object goes away, however the
// test ends; should the test program itself die, the server sees its
// standard input close and stops on its own. Its output goes to
// <build>/node/server-<name>.log. A secure-only server (no endpoint without
// security, no anonymous access) is started with `secure_only`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tillport::test_support {

class NodeOpcUaServer {
 public:
  // Installs the pinned packages of tests/opcua/server (package-lock.json)
  // into <build>/node with `npm ci`, unless that exact lock is installed
  // already. Throws std::runtime_error with npm's output on failure.
  static void install();
  static std::filesystem::path node_dir();

  // Starts the server on `port` and waits until it accepts connections.
  // `name` keeps its certificate folder apart from other servers' (and
  // reused by later runs). Throws std::runtime_error, with the server's
  // log, when it does not come up within `startup`.
  NodeOpcUaServer(std::uint16_t port, const std::string& name,
                  std::chrono::seconds startup = std::chrono::seconds(240),
                  bool secure_only = false);
  ~NodeOpcUaServer();
  NodeOpcUaServer(const NodeOpcUaServer&) = delete;
  NodeOpcUaServer& operator=(const NodeOpcUaServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The server's own certificate (PEM), made by the server on its first
  // start.
  std::filesystem::path certificate_file() const { return pki_ / "own/own/certs/certificate.pem"; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop() noexcept;

  std::uint16_t port_;
  std::filesystem::path log_;
  std::filesystem::path pki_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_tcp_port();

// Whether something can bind 127.0.0.1:`port` now.
bool tcp_port_is_free(std::uint16_t port);

}  // namespace tillport::test_support
