#include "core/http_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/http_text.h"
#include "core/logging.h"

namespace tillport::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

logging::Logger& app_log() { return logging::get_logger("tillport"); }

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WireRequest = wire::request<wire::string_body>;
using WireResponse = wire::response<wire::string_body>;

constexpr std::chrono::seconds kHandshakeTimeout{30};
// How long a refused client may go on sending before the connection is
// closed under it.
constexpr std::chrono::seconds kLingerTimeout{2};

// One accepted connection and the thread that serves it. Each has its own
// io_context, run only by that thread: its socket's operations never wait
// behind another connection's, and stopping it touches nothing shared.
struct Connection {
  net::io_context ioc{1};
  tcp::socket socket{ioc};  // filled by the acceptor, then owned by the thread
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};

  // Thread-safe. Ends the operation the thread waits on, and every later one.
  void stop() {
    stopping = true;
    ioc.stop();
  }

  // Runs one asynchronous operation to its end on the calling (connection)
  // thread; the stream's timer bounds it. operation_aborted once stop() was
  // called. `start` receives the completion handler.
  template <class Start>
  error_code complete(Start&& start) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    // stop() sets the flag before stopping the context, so a stop that
    // comes after this test still ends run() at once.
    if (!stopping) ioc.run();
    return result.value_or(net::error::operation_aborted);
  }
};

tcp::socket& socket_of(beast::tcp_stream& stream) { return stream.socket(); }
tcp::socket& socket_of(TlsStream& stream) { return stream.next_layer().socket(); }
beast::tcp_stream& tcp_of(beast::tcp_stream& stream) { return stream; }
beast::tcp_stream& tcp_of(TlsStream& stream) { return stream.next_layer(); }

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool is_parse_error(const error_code& ec) {
  return ec.category() == wire::make_error_code(wire::error::bad_method).category();
}

// The Request a handler sees, from what the parser holds.
Request to_request(const WireRequest& message, bool with_body) {
  Request request;
  request.method = std::string(view(message.method_string()));
  const std::string_view target = view(message.target());
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.emplace_back(view(field.name_string()), view(field.value()));
  }
  if (with_body) request.body = message.body();
  return request;
}

WireResponse to_wire(Response response, unsigned version, bool keep_alive, bool head) {
  WireResponse message{static_cast<wire::status>(response.status), version};
  if (!response.content_type.empty()) message.set(wire::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) message.insert(name, value);
  const int status = response.status;
  // These statuses carry no body at all.
  if (status / 100 == 1 || status == 204 || status == 304) response.body.clear();
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // HEAD: the headers of the GET answer, Content-Length included, no body.
  if (head) message.body().clear();
  return message;
}

}  // namespace

struct Server::Impl {
  const App& app;
  ServerOptions options;
  net::io_context ioc{1};  // the acceptor's; run() runs it
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry_timer{ioc};
  std::optional<ssl::context> tls;

  // Guards connections and stopped. The connection threads themselves take
  // it only through stop().
  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  Impl(const App& a, ServerOptions o) : app(a), options(std::move(o)) {}

  void accept_next();
  void start(std::shared_ptr<Connection> connection);
  void serve(Connection& connection);
  template <class Stream>
  void session(Stream& stream, Connection& connection);
  template <class Stream>
  void close(Stream& stream, Connection& connection, bool refused);
  void reap_finished();
};

void Server::Impl::accept_next() {
  auto connection = std::make_shared<Connection>();
  acceptor.async_accept(connection->socket, [this, connection](error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Typically out of file descriptors: wait a little instead of spinning.
      app_log().warning("cannot accept a connection: " + ec.message());
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](error_code wait_ec) {
        if (!wait_ec) accept_next();
      });
      return;
    }
    start(connection);
    accept_next();
  });
}

void Server::Impl::reap_finished() {
  // Called with mutex held.
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::start(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex);
  reap_finished();
  if (stopped) return;
  try {
    connection->thread = std::thread([this, connection] {
      serve(*connection);
      connection->finished = true;
    });
  } catch (const std::system_error& e) {
    app_log().error(std::string("cannot start a connection thread: ") + e.what());
    return;
  }
  connections.push_back(std::move(connection));
}

void Server::Impl::serve(Connection& connection) {
  try {
    error_code ignored;
    connection.socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      TlsStream stream(beast::tcp_stream(std::move(connection.socket)), *tls);
      stream.next_layer().expires_after(kHandshakeTimeout);
      const error_code ec = connection.complete([&](auto handler) {
        stream.async_handshake(ssl::stream_base::server, std::move(handler));
      });
      if (ec) {
        app_log().debug("TLS handshake failed: " + ec.message());
        return;
      }
      session(stream, connection);
    } else {
      beast::tcp_stream stream(std::move(connection.socket));
      session(stream, connection);
    }
  } catch (const std::exception& e) {
    // The connection is lost; the server goes on.
    app_log().error("connection failed: " + describe_trace(e));
  }
}

template <class Stream>
void Server::Impl::session(Stream& stream, Connection& connection) {
  beast::flat_buffer buffer;
  while (true) {
    wire::request_parser<wire::string_body> parser;
    parser.body_limit(options.max_request_size);
    tcp_of(stream).expires_after(options.idle_timeout);
    error_code ec = connection.complete(
        [&](auto handler) { wire::async_read_header(stream, buffer, parser, std::move(handler)); });
    if (!ec && detail::iequals(view(parser.get()[wire::field::expect]), "100-continue")) {
      WireResponse proceed{wire::status::continue_, parser.get().version()};
      ec = connection.complete(
          [&](auto handler) { wire::async_write(stream, proceed, std::move(handler)); });
    }
    if (!ec && !parser.is_done()) {
      ec = connection.complete(
          [&](auto handler) { wire::async_read(stream, buffer, parser, std::move(handler)); });
    }

    if (ec) {
      int status = 0;
      std::string text;
      if (ec == wire::error::body_limit) {
        status = 413;
        text = "Payload Too Large";
      } else if (ec == wire::error::header_limit) {
        status = 431;
        text = "Request Header Fields Too Large";
      } else if (is_parse_error(ec) && ec != wire::error::end_of_stream &&
                 ec != wire::error::partial_message) {
        status = 400;
        text = "Bad Request: " + ec.message();
      }
      if (status == 0) {
        // The client left, went silent or cut its request off: nobody to answer.
        close(stream, connection, false);
        return;
      }
      const Request partial = to_request(parser.get(), false);
      WireResponse refusal =
          to_wire(app.refuse(partial, status, std::move(text)), 11, false, false);
      tcp_of(stream).expires_after(options.idle_timeout);
      connection.complete(
          [&](auto handler) { wire::async_write(stream, refusal, std::move(handler)); });
      close(stream, connection, true);
      return;
    }

    const WireRequest& message = parser.get();
    const bool keep_alive = message.keep_alive();
    Response response = app.handle(to_request(message, true));
    WireResponse reply = to_wire(std::move(response), message.version(), keep_alive,
                                 message.method() == wire::verb::head);
    tcp_of(stream).expires_after(options.idle_timeout);
    ec = connection.complete(
        [&](auto handler) { wire::async_write(stream, reply, std::move(handler)); });
    if (ec || !keep_alive) {
      close(stream, connection, false);
      return;
    }
  }
}

template <class Stream>
void Server::Impl::close(Stream& stream, Connection& connection, bool refused) {
  error_code ignored;
  tcp_of(stream).expires_after(kLingerTimeout);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    connection.complete([&](auto handler) { stream.async_shutdown(std::move(handler)); });
  } else {
    socket_of(stream).shutdown(tcp::socket::shutdown_send, ignored);
    if (refused) {
      // Closing with unread input makes the system reset the connection,
      // and the client may lose the refusal before reading it: read what
      // it still sends, for a while.
      char scratch[16 * 1024];
      while (!connection.complete([&](auto handler) {
        stream.async_read_some(net::buffer(scratch), std::move(handler));
      })) {
      }
    }
  }
  socket_of(stream).close(ignored);
}

Server::Server(App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
  const ServerOptions& o = impl_->options;
  const std::string where = o.host + ":" + std::to_string(o.port);
  if (o.sslcert.has_value() != o.sslkey.has_value()) {
    throw Error("HTTPS needs both a certificate file and a key file");
  }
  if (o.sslcert) {
    auto& tls = impl_->tls.emplace(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3);
    error_code ec;
    tls.use_certificate_chain_file(o.sslcert->string(), ec);
    if (ec) {
      throw Error("cannot load the TLS certificate " + o.sslcert->string() + ": " + ec.message());
    }
    tls.use_private_key_file(o.sslkey->string(), ssl::context::pem, ec);
    if (ec) throw Error("cannot load the TLS key " + o.sslkey->string() + ": " + ec.message());
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
      throw Error("the TLS key " + o.sslkey->string() + " does not match the certificate " +
                  o.sslcert->string());
    }
  }

  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  const auto endpoints =
      resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    throw Error("cannot resolve the address to listen on, " + where + ": " + ec.message());
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw Error("cannot listen on " + where + ": " + ec.message());
  port_ = acceptor.local_endpoint().port();
}

Server::~Server() {
  stop();
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (const auto& connection : connections) connection->thread.join();
}

bool Server::tls() const { return impl_->tls.has_value(); }

void Server::run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
  }
  impl_->accept_next();
  impl_->ioc.run();
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopped = true;
  impl_->ioc.stop();
  for (const auto& connection : impl_->connections) connection->stop();
}

}  // namespace tillport::http
