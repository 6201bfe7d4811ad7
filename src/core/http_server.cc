#include "core/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "core/handler_pool.h"
#include "core/http_metrics.h"
#include "core/http_server_loops.h"
#include "core/http_server_session.h"
#include "core/logging.h"

namespace tillport::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

logging::Logger& app_log() { return logging::get_logger("tillport"); }

constexpr auto kRefusalWarningInterval = std::chrono::minutes(1);
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 41\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Service Unavailable: too many connections";

std::string describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The till's own browser: it reaches the service as localhost.
bool is_local_client(const net::ip::address& address) {
  return address == net::ip::address_v4::loopback() || address == net::ip::address_v6::loopback();
}

// The slots that only the till's own browser may take: an eighth of
// max_connections, at least one (none when there is a single slot).
std::size_t local_share(const ServerOptions& options) {
  if (options.max_connections < 2) return 0;
  return std::max<std::size_t>(1, options.max_connections / 8);
}

// Answers a connection over the limits and closes it, without waiting: a
// short 503 for a plain-HTTP client (a TLS client could not read it), after
// reading what the client has sent already so that closing does not reset
// the connection under the answer.
void turn_away(tcp::socket& socket, bool tls) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  if (!tls) socket.send(net::buffer(kTooManyConnections), 0, ignored);
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    error_code ec;
    socket.receive(net::buffer(scratch), 0, ec);
    if (ec) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::shared_ptr<ssl::context> new_tls_context() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3);
  // An idle TLS connection then gives back its record buffers.
  SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return tls;
}

std::shared_ptr<ssl::context> tls_context_from_files(const std::filesystem::path& cert,
                                                     const std::filesystem::path& key) {
  auto tls = new_tls_context();
  error_code ec;
  tls->use_certificate_chain_file(cert.string(), ec);
  if (ec) throw Error("cannot load the TLS certificate " + cert.string() + ": " + ec.message());
  tls->use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) throw Error("cannot load the TLS key " + key.string() + ": " + ec.message());
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    throw Error("the TLS key " + key.string() + " does not match the certificate " + cert.string());
  }
  return tls;
}

std::shared_ptr<ssl::context> tls_context_from(const TlsCredentials& credentials) {
  auto tls = new_tls_context();
  error_code ec;
  tls->use_certificate_chain(net::buffer(credentials.chain_pem), ec);
  if (ec) throw Error("cannot load the TLS certificate chain: " + ec.message());
  tls->use_private_key(net::buffer(credentials.key_pem), ssl::context::pem, ec);
  if (ec) throw Error("cannot load the TLS key: " + ec.message());
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    throw Error("the TLS key does not match the certificate");
  }
  return tls;
}

}  // namespace

// One port the server listens on, with who answers there and how.
struct Listener {
  Listener(const App& app, const ServerOptions& options, std::shared_ptr<ssl::context> tls_context,
           const std::atomic<bool>& stopping, EventLoops& loops, ConnectionRegistry& registry,
           std::function<void()> large_buffer_gone,
           net::strand<net::io_context::executor_type>& strand)
      : tls(tls_context ? std::make_optional<TlsSource>(std::move(tls_context)) : std::nullopt),
        context{app,   options,  tls ? &*tls : nullptr,       stopping,
                loops, registry, std::move(large_buffer_gone)},
        acceptor(std::make_unique<tcp::acceptor>(strand)),
        retry_timer(std::make_unique<net::steady_timer>(strand)) {}

  // What the connections use outlives them: the Server's loops, which may
  // end connections still queued, go before the listeners.
  std::optional<TlsSource> tls;  // the context new connections take
  ConnectionContext context;
  // On the accepting strand; let go (Impl's destructor) while the loops
  // are still there.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry_timer;
  std::uint16_t port = 0;
};

// Admission and shutdown: the listeners, the connection limits, and the
// stop that closes the connections and ends run().
struct Server::Impl final : ConnectionRegistry {
  const App& app;
  const ServerOptions options;
  // Read without the mutex by handler and I/O threads.
  std::atomic<bool> stopping{false};

  // Guards connections, per_address, refused, next_refusal_warning and
  // torn_down, and the changes of stopping.
  Mutex mutex;
  // Open; each removes itself as it ends.
  std::list<Connection*> connections TILLPORT_GUARDED_BY(mutex);
  // Open connections by client.
  std::map<net::ip::address, std::size_t> per_address TILLPORT_GUARDED_BY(mutex);
  // The connections that count against the limits, and of those the ones
  // from other clients than the till's own (is_local_client).
  std::size_t counted TILLPORT_GUARDED_BY(mutex) = 0;
  std::size_t others_counted TILLPORT_GUARDED_BY(mutex) = 0;
  std::size_t refused TILLPORT_GUARDED_BY(mutex) = 0;  // since the last warning
  Clock::time_point next_refusal_warning TILLPORT_GUARDED_BY(mutex){};
  bool torn_down TILLPORT_GUARDED_BY(mutex) = false;  // the loops are going

  // The connections' handlers may still be queued when a loop goes, and
  // they reach what is above: declared after it.
  // The main one first; fixed once the Server is built. Before the loops,
  // which end the connections that use them.
  std::vector<std::unique_ptr<Listener>> listeners;
  EventLoops loops;
  // Loop 0 accepts. The acceptors, their timers and the signals, on one
  // strand.
  net::strand<net::io_context::executor_type> strand{loops.first().ioc.get_executor()};
  net::steady_timer grace_timer{strand};
  net::signal_set signals{strand};
  // The release of free memory after large buffers (on the strand), and
  // whether one is due.
  net::steady_timer release_timer{strand};
  std::atomic<bool> release_due{false};
  // Last, so destroyed first (it waits for running handlers): its threads
  // use the loops.
  HandlerPool pool;

  Impl(const App& a, ServerOptions o)
      : app(a),
        options(std::move(o)),
        loops(options.io_threads != 0 ? options.io_threads
                                      : std::max(1u, std::thread::hardware_concurrency()),
              pool) {}

  ~Impl() {
    // While the loops the acceptors and timers are on still stand.
    for (auto& listener : listeners) {
      listener->acceptor.reset();
      listener->retry_timer.reset();
    }
  }

  void add_listener(const App& listener_app, std::shared_ptr<ssl::context> tls);
  void accept_next(Listener& listener);
  void admit(Listener& listener, EventLoop& loop, tcp::socket socket);
  void stop();
  void closed(Connection& connection) noexcept override;
  // A large buffer is gone: in a second, options.release_memory runs on a
  // pool thread, once for all that went meanwhile.
  void large_buffer_gone();
  // Gives back what `connection` held of the limits, once.
  void uncount(Connection& connection) TILLPORT_REQUIRES(mutex);
  // The counted connection idle the longest, of other clients only or of
  // any; null when none is idle.
  std::shared_ptr<Connection> longest_idle(bool others_only) TILLPORT_REQUIRES(mutex);
  // After the connection count fell: ends run() once stopping and none is
  // left.
  void connection_closed() TILLPORT_REQUIRES(mutex);
};

// Each connection is accepted onto the loop that then serves it for its
// whole life; a strand of its own, since two threads run a loop while a
// slow handler's thread is replaced.
void Server::Impl::add_listener(const App& listener_app, std::shared_ptr<ssl::context> tls) {
  listeners.push_back(std::make_unique<Listener>(
      listener_app, options, std::move(tls), stopping, loops, *this,
      [this] { large_buffer_gone(); }, strand));
}

void Server::Impl::accept_next(Listener& listener) {
  EventLoop& loop = loops.quietest();
  auto accepted = [this, &loop, &listener](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !listener.acceptor->is_open()) return;
    if (ec) {
      // Out of file descriptors despite the limits: wait a little instead of spinning.
      app_log().warning("cannot accept a connection: " + ec.message());
      listener.retry_timer->expires_after(std::chrono::milliseconds(100));
      listener.retry_timer->async_wait([this, &listener](error_code wait_ec) {
        if (!wait_ec) accept_next(listener);
      });
      return;
    }
    admit(listener, loop, std::move(socket));
    accept_next(listener);
  };
  listener.acceptor->async_accept(net::make_strand(loop.ioc), std::move(accepted));
}

void Server::Impl::admit(Listener& listener, EventLoop& loop, tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const net::ip::address address = client_address(peer.address());
  const bool local = is_local_client(address);
  bool admitted = false;
  bool over_address = false;
  std::string warning;
  std::shared_ptr<Connection> evicted;
  {
    MutexLock lock(mutex);
    if (stopping) return;
    const auto count = per_address.find(address);
    over_address =
        count != per_address.end() && count->second >= options.max_connections_per_address;
    if (!over_address) {
      const std::size_t others_limit = options.max_connections - local_share(options);
      admitted = counted < options.max_connections && (local || others_counted < others_limit);
      if (!admitted) {
        // An idle kept-alive connection makes room: of other clients, the
        // one idle longest; for the till's own, one of its own after that.
        evicted = longest_idle(/*others_only=*/true);
        if (!evicted && local) evicted = longest_idle(/*others_only=*/false);
        if (evicted) {
          uncount(*evicted);
          admitted = true;
        }
      }
    }
    if (admitted) {
      // Given back as the connection ends, or is closed to admit another;
      // looked up again, as uncount() may have dropped the entry.
      ++per_address[address];
      ++counted;
      if (!local) ++others_counted;
    } else {
      ++refused;
      const Clock::time_point now = Clock::now();
      if (now >= next_refusal_warning) {
        warning = "refused " + std::to_string(refused) +
                  " connection(s) since the last warning: over max_connections (" +
                  std::to_string(options.max_connections) + ") or max_connections_per_address (" +
                  std::to_string(options.max_connections_per_address) +
                  ") with no idle connection to close, the last from " + address.to_string();
        refused = 0;
        next_refusal_warning = now + kRefusalWarningInterval;
      }
    }
  }
  if (!admitted) {
    metrics::count_refused_connection(over_address ? "per_address" : "total");
    if (!warning.empty()) app_log().warning(warning);
    return turn_away(socket, listener.tls.has_value());
  }
  if (evicted) evicted->close_if_idle();
  evicted.reset();  // its last reference may go here, outside the lock
  std::shared_ptr<Connection> connection =
      open_connection(listener.context, loop, std::move(socket), peer);
  bool late = false;
  {
    MutexLock lock(mutex);
    connection->registry_place = connections.insert(connections.end(), connection.get());
    metrics::connection_opened();
    late = stopping;  // stop() did not see it
  }
  if (late) connection->stop();
}

void Server::Impl::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(mutex);
    if (stopping.exchange(true)) return;
    net::post(strand, [this] {
      error_code ignored;
      for (auto& listener : listeners) {
        listener->acceptor->close(ignored);
        listener->retry_timer->cancel();
      }
      release_timer.cancel();
      signals.cancel(ignored);
      grace_timer.expires_after(options.shutdown_grace);
      grace_timer.async_wait([this](error_code ec) {
        if (ec) return;
        app_log().warning("handlers still running " + describe(options.shutdown_grace) +
                          " after the stop: stopping without them");
        loops.stop();
      });
    });
    for (Connection* connection : connections) {
      if (auto alive = connection->weak_from_this().lock()) open.push_back(std::move(alive));
    }
    connection_closed();  // none open: run() returns at once
  }
  // Outside the lock: the last reference to a connection may go here.
  for (const auto& connection : open) connection->stop();
}

void Server::Impl::closed(Connection& connection) noexcept {
  MutexLock lock(mutex);
  connections.erase(connection.registry_place);
  metrics::connection_closed();
  uncount(connection);
  connection_closed();
}

void Server::Impl::uncount(Connection& connection) {
  if (!connection.counted) return;
  connection.counted = false;
  const net::ip::address address = client_address(connection.peer().address());
  const auto count = per_address.find(address);
  if (count != per_address.end() && --count->second == 0) per_address.erase(count);
  --counted;
  if (!is_local_client(address)) --others_counted;
}

std::shared_ptr<Connection> Server::Impl::longest_idle(bool others_only) {
  Connection* oldest = nullptr;
  Clock::time_point oldest_since = Clock::time_point::max();
  for (Connection* connection : connections) {
    if (!connection->counted) continue;
    if (others_only && is_local_client(client_address(connection->peer().address()))) continue;
    const auto since = connection->idle_since();
    if (since && *since < oldest_since) {
      oldest = connection;
      oldest_since = *since;
    }
  }
  // Null when the connection is already ending (its destructor waits for
  // the lock).
  return oldest != nullptr ? oldest->weak_from_this().lock() : nullptr;
}

void Server::Impl::large_buffer_gone() {
  if (!options.release_memory || release_due.exchange(true)) return;
  net::post(strand, [this] {
    release_timer.expires_after(std::chrono::seconds(1));
    release_timer.async_wait([this](error_code ec) {
      if (ec) return;  // stopping
      try {
        pool.submit([this] {
          release_due = false;
          options.release_memory();
        });
      } catch (const std::system_error&) {
        release_due = false;  // no thread now: the next large buffer tries again
      }
    });
  });
}

void Server::Impl::connection_closed() {
  if (stopping && connections.empty() && !torn_down) loops.stop();
}

Server::Server(App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
  const ServerOptions& o = impl_->options;
  if (o.sslcert.has_value() != o.sslkey.has_value()) {
    throw Error("HTTPS needs both a certificate file and a key file");
  }
  using std::chrono::milliseconds;
  if (o.idle_timeout <= milliseconds::zero() || o.header_timeout <= milliseconds::zero() ||
      o.body_timeout <= milliseconds::zero()) {
    throw Error("the HTTP time-outs must be positive");
  }
  if (o.max_connections == 0 || o.max_connections_per_address == 0) {
    throw Error("the connection limits must be at least 1");
  }
  impl_->add_listener(app, o.sslcert ? tls_context_from_files(*o.sslcert, *o.sslkey) : nullptr);
  for (const ListenerOptions& more : o.more_listeners) {
    impl_->add_listener(more.app != nullptr ? *more.app : app,
                        more.tls ? tls_context_from(*more.tls) : nullptr);
  }

  error_code ec;
  tcp::resolver resolver(impl_->loops.first().ioc);
  for (std::size_t i = 0; i < impl_->listeners.size(); ++i) {
    Listener& listener = *impl_->listeners[i];
    const std::uint16_t wanted = i == 0 ? o.port : o.more_listeners[i - 1].port;
    const std::string name = i == 0 ? std::string() : o.more_listeners[i - 1].name;
    const std::string at =
        o.host + ":" + std::to_string(wanted) + (name.empty() ? "" : " for " + name);
    const auto endpoints =
        resolver.resolve(o.host, std::to_string(wanted), tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) {
      throw Error("cannot resolve the address to listen on, " + at + ": " + ec.message());
    }
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    tcp::acceptor& acceptor = *listener.acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw Error("cannot listen on " + at + ": " + ec.message());
    listener.port = acceptor.local_endpoint().port();
  }
  port_ = impl_->listeners.front()->port;

  for (int signal : o.stop_signals) {
    impl_->signals.add(signal, ec);
    if (ec) throw Error("cannot catch signal " + std::to_string(signal) + ": " + ec.message());
  }
}

Server::~Server() {
  stop();
  MutexLock lock(impl_->mutex);
  // Connections still queued go with their loops; they must not touch them.
  impl_->torn_down = true;
}

bool Server::tls() const { return impl_->listeners.front()->tls.has_value(); }

std::uint16_t Server::port(std::size_t i) const { return impl_->listeners.at(i)->port; }

void Server::replace_tls(std::size_t i, const TlsCredentials& credentials) {
  Listener& listener = *impl_->listeners.at(i);
  if (!listener.tls) throw Error("listener " + std::to_string(i) + " serves plain HTTP");
  listener.tls->replace(tls_context_from(credentials));
}

void Server::run() {
  Impl& d = *impl_;
  {
    MutexLock lock(d.mutex);
    if (d.stopping) return;
    d.loops.keep_running();
  }
  net::post(d.strand, [&d] {
    for (auto& listener : d.listeners) d.accept_next(*listener);
    if (d.options.stop_signals.empty()) return;
    d.signals.async_wait([&d](error_code ec, int signal) {
      if (ec) return;
      app_log().info("stopping on signal " + std::to_string(signal));
      d.stop();
    });
  });
  // Until the loops stop; handlers still running are the destructor's.
  d.loops.run();
}

void Server::stop() { impl_->stop(); }

}  // namespace tillport::http
