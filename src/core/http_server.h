// The HTTP/1.1 server that puts an App on the network, plain or HTTPS.
//
// Threads. Sockets and TLS are served by event loops (Asio), event driven:
// a connection that is idle, or slow to send its request, holds one file
// descriptor and a few kilobytes, never a thread. There are
// ServerOptions::io_threads loops (one per core by default), each with its
// own thread; each accepted connection goes to the loop with the fewest,
// and stays there for its whole life. A handler that blocks gives its
// loop's place to a pool thread: core/http_server_loops.h. Each
// connection's requests, keep-alive and time-outs:
// core/http_server_session.h. This unit admits the connections and stops
// the whole.
//
// Limits: at most max_connections open connections, and
// max_connections_per_address from one client address. An eighth of
// max_connections (at least one) is kept for the till's own browser, the
// clients at 127.0.0.1 and ::1: the others together hold the rest at most.
// A connection over the limits takes the place of an idle kept-alive one
// (the one idle longest; of the other clients', and for the till's own
// browser one of its own after that), which is closed; with none idle, the
// newcomer is closed at once (a plain-HTTP client first gets a short 503
// with Connection: close), and a warning says how many were refused, at
// most once a minute. The per-address limit takes no one's place.
//
// What the server answers itself, without dispatching to the App:
// - a body over max_request_size, declared by Content-Length or sent
//   chunked: 413, then the connection closes; no hook or handler runs;
// - a request that does not parse as HTTP, a Transfer-Encoding whose last
//   coding is not chunked (its body's end is unknown), an HTTP/1.1 request
//   without exactly one Host: 400; headers over 8 KiB: 431; the connection
//   then closes, and what the client sent after the head is never served;
// - an HTTP/1.1 request with a body and "Expect: 100-continue" gets
//   "100 Continue" before its body is read; HTTP/1.0 expectations are
//   ignored;
// - a request cut off before its end: the connection closes without a reply.
// After a refusal the server reads what the client still sends for a short
// while before closing, so that the client sees the refusal rather than a
// reset. None of these disturbs other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_app.h"

namespace tillport::http {

// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxConnectionsPerAddress = 128;
// Descriptors the process needs besides its connections: the listener, the
// event loop, log files, devices, and what handlers open while they run.
inline constexpr std::size_t kReservedDescriptors = 128;

// A certificate chain and its private key, as PEM text.
struct TlsCredentials {
  std::string chain_pem;
  std::string key_pem;
};

// A further port the server listens on, beside the main one: on the same
// host, with the same event loops, limits and time-outs.
struct ListenerOptions {
  std::uint16_t port = 0;  // 0: any free port (see Server::port(i))
  // Who answers there; null: the server's own App. Must outlive the Server.
  const App* app = nullptr;
  // HTTPS with these; none: plain HTTP.
  std::optional<TlsCredentials> tls;
  // Who listens there, for the error when the port cannot be had ("the
  // printer kitchen"); empty: the port alone.
  std::string name;
};

struct ServerOptions {
  std::string host = "0.0.0.0";  // a name or address to bind; "0.0.0.0": every IPv4 interface
  std::uint16_t port = 3000;     // 0: any free port (see Server::port())
  // Both set: HTTPS with these PEM files (certificate chain, private key).
  std::optional<std::filesystem::path> sslcert, sslkey;
  // Further ports; listener i + 1 of the Server.
  std::vector<ListenerOptions> more_listeners;
  std::size_t max_request_size = 64u << 20;  // bound of a request body, in bytes
  // The time-outs above; each must be positive.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  // Open connections, in all and from one client address; each at least 1.
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_address = kMaxConnectionsPerAddress;
  // Event loops, each with its own thread; 0: one per core.
  unsigned io_threads = 0;
  // How long stop() lets running handlers finish before run() returns
  // without them.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // Signals (such as SIGINT, SIGTERM) on which the server stops as stop()
  // does. Caught from the Server's construction on; empty: none.
  std::vector<int> stop_signals;
  // Gives the allocator's free memory back to the system (the service
  // passes platform::release_free_memory). Called on a pool thread, off
  // the paths that answer requests, a second after a request body or a
  // reply of kLargeBuffer bytes or more has gone, at most once a second;
  // empty: never.
  std::function<void()> release_memory;
};

// A body this large leaves buffers behind that the allocator keeps unless
// told (ServerOptions::release_memory).
inline constexpr std::size_t kLargeBuffer = 1u << 20;

class Server {
 public:
  // Resolves the host, binds and listens; with both TLS files set, loads
  // them. Throws Error naming the address or file when any step fails
  // (address in use, unknown host, unreadable or mismatched PEM files).
  // `app` must outlive the Server and is only read from here on.
  Server(App& app, ServerOptions options);
  // Stops, then waits for the handlers still running (a handler is never
  // abandoned while it may use the App). Must not run while run() is still
  // running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when ServerOptions::port was 0).
  std::uint16_t port() const { return port_; }
  bool tls() const;
  // The port of listener `i`: 0 is the main one, i the (i-1)th of
  // ServerOptions::more_listeners. Throws std::out_of_range past the last.
  std::uint16_t port(std::size_t i) const;

  // From now on listener `i` (an HTTPS one) serves new connections with
  // `credentials`; connections already open keep the ones they began with,
  // so none is dropped. Any thread. Throws Error when the credentials do
  // not load or do not match, or the listener serves plain HTTP; the
  // listener then keeps what it had.
  void replace_tls(std::size_t i, const TlsCredentials& credentials);

  // Serves on the loops' threads until stop(), blocking the caller:
  // returns once every connection has closed, or shutdown_grace after
  // stop() while handlers still run. Returns at once if stop() came first.
  // Call it once.
  void run();

  // Closes the listener, and every connection that is not running a
  // handler; a running handler's reply is still sent, with Connection:
  // close, then its connection closes. Safe from any thread, a handler's
  // included; does not wait.
  void stop();

  struct Impl;  // internal; named here so that the connections can reach it

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tillport::http
