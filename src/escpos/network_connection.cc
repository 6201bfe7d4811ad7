#include "escpos/network_connection.h"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace tillport::escpos {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// DLE EOT 1: transmit the printer status. The answer is one byte whose bit
// 3 is set while the printer is offline.
constexpr std::string_view kPrinterStatusQuery = "\x10\x04\x01";
constexpr unsigned char kOfflineBit = 0x08;

// The socket's send buffer: a receipt's worth, so that a stalled printer
// is noticed within the stall time-out instead of after the megabytes the
// system would otherwise queue for it.
constexpr int kSendBuffer = 16 * 1024;

// Keep-alive probes on an idle connection: first after 30 s, then every
// 10 s, given up after 3 unanswered.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

struct NetworkConnection::Socket {
  asio::io_context io;
  tcp::socket socket{io};

  // Runs the operation started on `io` until `done` or `timeout`; on time-out
  // aborts the connection, which ends the operation (a connection attempt
  // over several addresses included), and lets its handler run. True when
  // it completed in time; the socket is closed otherwise.
  bool run_for(std::chrono::milliseconds timeout, const bool& done) {
    io.restart();
    io.run_for(timeout);
    if (done) return true;
    abort();
    io.restart();
    io.run();
    return false;
  }

  // Closes at once, dropping what the printer has not taken: a failed job's
  // rest must not print later, when the printer reads again.
  void abort() {
    error_code ignored;
    if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Reads and drops whatever the printer sent unasked. False when the
  // printer has closed the connection or it failed.
  bool drain(error_code& ec) {
    std::array<char, 256> buffer;
    for (;;) {
      const std::size_t available = socket.available(ec);
      if (ec) return false;
      if (available == 0) {
        // Nothing waiting: a closed connection also reads as nothing
        // available, so peek once without blocking to tell them apart.
        socket.non_blocking(true, ec);
        if (ec) return false;
        socket.receive(asio::buffer(buffer), tcp::socket::message_peek, ec);
        error_code restore;
        socket.non_blocking(false, restore);
        if (ec == asio::error::would_block) {
          ec.clear();
          return true;
        }
        if (!ec) continue;  // bytes arrived meanwhile: read them
        return false;       // eof or reset
      }
      socket.read_some(asio::buffer(buffer), ec);
      if (ec) return false;
    }
  }
};

NetworkConnection::NetworkConnection(Settings settings) : settings_(std::move(settings)) {}

NetworkConnection::~NetworkConnection() { close(); }

bool NetworkConnection::is_open() const { return socket_ != nullptr && socket_->socket.is_open(); }

std::string NetworkConnection::describe() const {
  return "network printer " + settings_.host + ":" + std::to_string(settings_.port);
}

void NetworkConnection::open() {
  if (is_open()) return;
  auto s = std::make_unique<Socket>();
  error_code failure;
  tcp::resolver resolver(s->io);
  const tcp::resolver::results_type addresses =
      resolver.resolve(settings_.host, std::to_string(settings_.port), failure);
  if (failure) {
    throw ConnectionError("The " + describe() + " is not a known address: " + failure.message());
  }
  bool done = false;
  asio::async_connect(s->socket, addresses, [&](const error_code& ec, const tcp::endpoint&) {
    failure = ec;
    done = true;
  });
  if (!s->run_for(settings_.connect_timeout, done)) {
    throw ConnectionError("No connection to the " + describe() + " within " +
                          seconds_text(settings_.connect_timeout));
  }
  if (failure) {
    throw ConnectionError("No connection to the " + describe() + ": " + failure.message());
  }

  error_code ec;
  s->socket.set_option(tcp::no_delay(true), ec);
  s->socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  s->socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  s->socket.set_option(
      asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepIdleSeconds), ec);
  s->socket.set_option(
      asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepIntervalSeconds), ec);
  s->socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepCount),
                       ec);
#endif
  socket_ = std::move(s);
}

void NetworkConnection::close() noexcept {
  if (!socket_) return;
  error_code ignored;
  socket_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket_->socket.close(ignored);
  socket_.reset();
}

void NetworkConnection::write(std::string_view bytes) {
  if (!is_open()) throw ConnectionError("The " + describe() + " is not open");
  Socket& s = *socket_;
  error_code ec;
  // A printer that has hung up fails the job at once, not after the system
  // has quietly buffered the rest of it.
  if (!s.drain(ec)) {
    s.abort();
    throw ConnectionError("The " + describe() + " closed the connection" +
                          (ec && ec != asio::error::eof ? ": " + ec.message() : std::string()));
  }
  while (!bytes.empty()) {
    bool done = false;
    std::size_t sent = 0;
    s.socket.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                              [&](const error_code& write_ec, std::size_t n) {
                                ec = write_ec;
                                sent = n;
                                done = true;
                              });
    if (!s.run_for(settings_.stall_timeout, done)) {
      throw ConnectionError("The " + describe() + " took no data for " +
                            seconds_text(settings_.stall_timeout));
    }
    if (ec) {
      s.abort();
      throw ConnectionError("Writing to the " + describe() + " failed: " + ec.message());
    }
    bytes.remove_prefix(sent);
  }
}

NetworkConnection::Status NetworkConnection::printer_status() {
  if (!is_open()) throw ConnectionError("The " + describe() + " is not open");
  Socket& s = *socket_;
  error_code ec;
  if (!s.drain(ec)) {
    s.abort();
    throw ConnectionError("The " + describe() + " closed the connection" +
                          (ec && ec != asio::error::eof ? ": " + ec.message() : std::string()));
  }
  bool done = false;
  asio::async_write(s.socket, asio::buffer(kPrinterStatusQuery.data(), kPrinterStatusQuery.size()),
                    [&](const error_code& write_ec, std::size_t) {
                      ec = write_ec;
                      done = true;
                    });
  if (!s.run_for(settings_.status_timeout, done)) return Status::no_answer;
  if (ec) {
    s.abort();
    throw ConnectionError("Asking the " + describe() + " failed: " + ec.message());
  }

  unsigned char answer = 0;
  done = false;
  asio::async_read(s.socket, asio::buffer(&answer, 1), [&](const error_code& read_ec, std::size_t) {
    ec = read_ec;
    done = true;
  });
  if (!s.run_for(settings_.status_timeout, done)) return Status::no_answer;
  if (ec) {
    s.abort();
    throw ConnectionError(ec == asio::error::eof
                              ? "The " + describe() + " closed the connection"
                              : "Asking the " + describe() + " failed: " + ec.message());
  }
  return (answer & kOfflineBit) != 0 ? Status::offline : Status::online;
}

}  // namespace tillport::escpos

namespace tillport::escpos {

ConnectionStatus NetworkConnection::query_status() {
  try {
    switch (printer_status()) {
      case Status::online:
        return {"connected", {}};
      case Status::offline:
        return {"connecting", {}};
      case Status::no_answer:
        return {"connected",
                {"Status not available: the printer did not answer the status request within " +
                 seconds_text(settings_.status_timeout)}};
    }
  } catch (const ConnectionError& e) {
    close();
    return {"error", {std::string("Error: ") + e.what()}};
  }
  return {"error", {}};
}

}  // namespace tillport::escpos
