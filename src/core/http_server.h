// The HTTP/1.1 server that puts an App on the network, plain or HTTPS.
//
// One thread per connection, so that a request held for a long time (a
// payment waits up to ~15 s for the terminal) never delays the others; any
// number of connections at once. Connections are kept alive between
// requests, with TCP_NODELAY so small replies leave at once. The body of
// every method is read (the point-of-sale client sends JSON with GET).
//
// What the server answers itself, without dispatching to the App:
// - a body over max_request_size, declared by Content-Length or sent
//   chunked: 413, then the connection closes; no hook or handler runs;
// - a request that does not parse as HTTP: 400; headers over 8 KiB: 431;
//   the connection then closes;
// - a request cut off before its end, or a client idle for longer than
//   ServerOptions::idle_timeout: the connection closes without a reply.
// None of these disturbs other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/http_app.h"

namespace tillport::http {

// How long a connection may wait for its next request, or take to send
// one, before the server closes it: frees the threads of vanished clients.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::minutes(5);

struct ServerOptions {
  std::string host = "0.0.0.0";  // a name or address to bind; "0.0.0.0": every IPv4 interface
  std::uint16_t port = 3000;     // 0: any free port (see Server::port())
  // Both set: HTTPS with these PEM files (certificate chain, private key).
  std::optional<std::filesystem::path> sslcert, sslkey;
  std::size_t max_request_size = 64u << 20;  // bound of a request body, in bytes
  // Also bounds the writing of one reply. Must be positive.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

class Server {
 public:
  // Resolves the host, binds and listens; with both TLS files set, loads
  // them. Throws Error naming the address or file when any step fails
  // (address in use, unknown host, unreadable or mismatched PEM files).
  // `app` must outlive the Server and is only read from here on.
  Server(App& app, ServerOptions options);
  // Stops, then waits for every connection thread to end: a handler still
  // running is waited for. Must not run while run() is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when ServerOptions::port was 0).
  std::uint16_t port() const { return port_; }
  bool tls() const;

  // Accepts connections on the calling thread until stop(); returns at once
  // if stop() came first. Call it once.
  void run();

  // Makes run() return and closes every connection at its next read or
  // write; a handler that is running finishes first. Safe from any thread,
  // a handler's included; does not wait (the destructor does).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tillport::http
