// Runs an App on a real Server on a free loopback port, accepting on a
// thread of its own, for endpoint tests:
//
//   http::App app;  app.route(...);
//   RunningServer server(app);
//   auto reply = http_request("127.0.0.1", server.port(), "GET", "/path");
//
// The App must outlive the RunningServer. Destruction stops the server and
// waits for its connection threads. Header-only, so that test programs that
// do not link the core are not affected.
#pragma once

#include <cstdint>
#include <thread>

#include "core/http_server.h"

namespace tillport::test_support {

// Loopback and a port the system chooses.
inline http::ServerOptions loopback_options() {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  return options;
}

class RunningServer {
 public:
  // The server listens before the constructor returns, so clients may
  // connect at once.
  explicit RunningServer(http::App& app, http::ServerOptions options = loopback_options())
      : server_(app, std::move(options)), thread_([this] { server_.run(); }) {}
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  http::Server& server() { return server_; }

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace tillport::test_support
