// The TCP connector and stream behind tcp_connector(), on Boost.Asio. Each
// stream owns an io_context of its own and runs it on the calling thread
// only for as long as one operation may take, so no thread is started and
// a deadline is enforced by closing the socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "opcua/stream.h"

namespace tillport::opcua {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string peer_name(const std::string& host, std::uint16_t port) {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

class TcpStream : public Stream {
 public:
  explicit TcpStream(std::string peer) : peer_(std::move(peer)), socket_(io_) {}
  ~TcpStream() override { close(); }

  void connect(const tcp::resolver::results_type& addresses, Deadline deadline) {
    run(
        [&](auto done) {
          asio::async_connect(socket_, addresses,
                              [done](const error_code& ec, const tcp::endpoint&) { done(ec); });
        },
        deadline, "connect to");
    connected_ = true;
    socket_.set_option(tcp::no_delay(true));
  }

  void write(std::string_view bytes, Deadline deadline) override {
    check_open();
    run(
        [&](auto done) {
          asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                            [done](const error_code& ec, std::size_t) { done(ec); });
        },
        deadline, "send to");
  }

  std::string read(std::size_t size, Deadline deadline) override {
    check_open();
    std::string out(size, '\0');
    if (size == 0) return out;
    run(
        [&](auto done) {
          asio::async_read(socket_, asio::buffer(out.data(), out.size()),
                           [done](const error_code& ec, std::size_t) { done(ec); });
        },
        deadline, "read from");
    return out;
  }

  void close() noexcept override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    closed_ = true;
  }

 private:
  void check_open() const {
    if (closed_) {
      throw ConnectionError("The connection to " + peer_ + " is closed", kBadConnectionClosed);
    }
  }

  // Starts one operation, lets it run until the deadline, and throws when
  // it fails or is not done by then.
  template <typename Start>
  void run(Start start, Deadline deadline, const char* action) {
    bool finished = false;
    error_code result;
    start([&finished, &result](const error_code& ec) {
      finished = true;
      result = ec;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!finished) {
      // Closing cancels the operation; its handler runs before `result`
      // and `finished` go out of scope.
      close();
      io_.restart();
      io_.run();
      throw ConnectionError(
          std::string("The time limit ran out while trying to ") + action + " " + peer_,
          kBadTimeout);
    }
    if (result) {
      close();
      // Failing to connect is not a connection closed: nothing was open.
      std::optional<StatusCode> status;
      if (connected_) status = kBadConnectionClosed;
      if (result == asio::error::eof || result == asio::error::connection_reset) {
        throw ConnectionError("The server " + peer_ + " closed the connection", status);
      }
      throw ConnectionError(std::string("Cannot ") + action + " " + peer_ + ": " + result.message(),
                            status);
    }
  }

  std::string peer_;
  asio::io_context io_;
  tcp::socket socket_;
  bool connected_ = false;
  bool closed_ = false;
};

class TcpConnector : public Connector {
 public:
  std::unique_ptr<Stream> connect(const std::string& host, std::uint16_t port,
                                  Deadline deadline) override {
    std::string peer = peer_name(host, port);
    auto stream = std::make_unique<TcpStream>(peer);
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    // A numeric address is used as it is; a name goes through the system's
    // resolver, whose own waits are not ours to bound.
    auto addresses =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) throw ConnectionError("Cannot find the server " + peer + ": " + ec.message());
    if (Clock::now() >= deadline) {
      throw ConnectionError("The time limit ran out while looking up the address of " + peer,
                            kBadTimeout);
    }
    stream->connect(addresses, deadline);
    return stream;
  }
};

}  // namespace

Connector& tcp_connector() {
  static TcpConnector connector;
  return connector;
}

}  // namespace tillport::opcua
