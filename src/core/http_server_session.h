// One HTTP/1.1 connection of the server: its requests read, handled and
// answered one after another, pipelined ones included, on its event loop
// (core/http_server_loops.h).
//
// Connections are kept alive between requests, with TCP_NODELAY so small
// replies leave at once. The body of every method is read (the
// point-of-sale client sends JSON with GET); it grows as its bytes arrive,
// whatever length the client declares.
//
// Time-outs, each closing the connection without a reply (logged at debug
// level): the request head must be complete within header_timeout of its
// first byte (of the connection's start, for its first request, the TLS
// handshake included); the whole body must arrive within body_timeout of
// the head's end, however steadily its bytes come; a kept-alive
// connection may wait idle_timeout for its next request; a reply must be
// taken by the client within body_timeout of its start, or it is dropped
// with its connection: a connection holds at most one reply unsent (it
// reads the next request only once the reply is out), and that one only
// for so long. No wait is longer than idle_timeout.
//
// A handler may answer later (a long poll, core/http_later.h): the
// connection then waits for its LaterReply, reading nothing and holding no
// thread, for at most the Response's later_timeout (and never longer than
// idle_timeout), and answers as usual; stop() closes such a connection at
// once.
//
// What a connection answers itself, without dispatching to the App: see
// core/http_server.h. None of it disturbs other connections.
//
// Threads: everything but stop() runs on the connection's loop, on its
// strand; stop() may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "base/thread_annotations.h"
#include "core/http_app.h"
#include "core/http_server.h"
#include "core/http_server_loops.h"

namespace tillport::http {

class Connection;

// One client, whatever form its address takes on the listening socket.
inline boost::asio::ip::address client_address(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Keeps the count of open connections; told of each as it ends.
class ConnectionRegistry {
 public:
  // From the connection's destructor, on any thread.
  virtual void closed(Connection& connection) noexcept = 0;

 protected:
  ~ConnectionRegistry() = default;
};

// What a connection uses of its server; outlives every connection.
// The TLS context a listener's new connections take. Each connection keeps
// the one it began with, so replacing it drops none.
class TlsSource {
 public:
  explicit TlsSource(std::shared_ptr<boost::asio::ssl::context> first)
      : current_(std::move(first)) {}
  std::shared_ptr<boost::asio::ssl::context> current() const {
    MutexLock lock(mutex_);
    return current_;
  }
  void replace(std::shared_ptr<boost::asio::ssl::context> next) {
    MutexLock lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_ TILLPORT_GUARDED_BY(mutex_);
};

struct ConnectionContext {
  const App& app;
  const ServerOptions& options;
  const TlsSource* tls;               // null: plain HTTP
  const std::atomic<bool>& stopping;  // the server is stopping
  EventLoops& loops;
  ConnectionRegistry& registry;
  // Called on the connection's thread once a request or reply of
  // kLargeBuffer bytes or more is gone; must not block.
  std::function<void()> large_buffer_gone{};
};

// One open connection, as the server counts and stops it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Thread-safe: closes the connection at once, or after the reply of a
  // running handler.
  virtual void stop() = 0;

  // Thread-safe: closes the connection if it still waits between two
  // requests (kept alive, no byte of the next one come); a connection that
  // has begun a request meanwhile closes after that request's reply.
  virtual void close_if_idle() = 0;

  using Clock = std::chrono::steady_clock;
  // Since when the connection has waited between two requests; nullopt
  // while it reads, handles or answers a request, or waits for its first.
  // Any thread: the value may be a moment old.
  std::optional<Clock::time_point> idle_since() const;

  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }

  // The registry's own records of the connection, kept under its lock: its
  // place in the list of open ones, and whether it still counts against the
  // limits (a connection closed to admit another stops counting at once).
  std::list<Connection*>::iterator registry_place;
  bool counted = true;

 protected:
  Connection(ConnectionContext& context, EventLoop& loop, boost::asio::ip::tcp::endpoint peer);

  // On the connection's strand.
  void mark_idle(bool idle);

  ConnectionContext& context_;
  EventLoop& loop_;  // whose executor the connection's socket and timer use
  const boost::asio::ip::tcp::endpoint peer_;

 private:
  std::atomic<Clock::rep> idle_since_{0};  // 0: not idle
};

// Serves `socket`, accepted onto a strand of `loop`, from now on: the
// connection starts on its loop's thread. The caller registers the
// connection it gets back before that can end it.
std::shared_ptr<Connection> open_connection(ConnectionContext& context, EventLoop& loop,
                                            boost::asio::ip::tcp::socket socket,
                                            const boost::asio::ip::tcp::endpoint& peer);

}  // namespace tillport::http
