#include "support/tcp_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tillport::test {

namespace {

constexpr std::string_view kStatusQuery = "\x10\x04\x01";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A listening socket on 127.0.0.1 and a free port, with `receive_buffer`
// (when not 0) set before listening so accepted sockets inherit it.
platform::FileDescriptor listen_loopback(std::uint16_t& port, int backlog, int receive_buffer) {
  platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd.get(), backlog) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to 50 ms for `events` on `fd`; the revents, 0 on time-out.
short wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, 50);
  return n > 0 ? p.revents : 0;
}

}  // namespace

TcpPrinter::TcpPrinter(Options options) : options_(std::move(options)) {
  const bool stalls = std::find(options_.behaviours.begin(), options_.behaviours.end(),
                                Behaviour::never_read) != options_.behaviours.end() ||
                      std::find(options_.behaviours.begin(), options_.behaviours.end(),
                                Behaviour::close_after) != options_.behaviours.end();
  listener_ = listen_loopback(port_, 8, stalls ? 4096 : 0);
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!(wait_for(listener_.get(), POLLIN) & POLLIN)) continue;
      platform::FileDescriptor connection(
          ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = connections_.size();
        connections_.emplace_back();
      }
      const Behaviour behaviour =
          options_.behaviours[std::min(index, options_.behaviours.size() - 1)];
      std::size_t taken = 0;
      std::string tail;  // the last bytes, for a query split across reads
      while (!stop.stop_requested()) {
        if (behaviour == Behaviour::never_read) {
          // Only notice the client leaving.
          if (wait_for(connection.get(), POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) break;
          continue;
        }
        if (behaviour == Behaviour::close_after && taken >= options_.close_after_bytes) break;
        if (!(wait_for(connection.get(), POLLIN) & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        std::size_t want = sizeof buffer;
        if (behaviour == Behaviour::close_after) {
          want = std::min(want, options_.close_after_bytes - taken);
        }
        const ssize_t n = ::recv(connection.get(), buffer, want, 0);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
        {
          std::lock_guard lock(mutex_);
          connections_[index].append(buffer, static_cast<std::size_t>(n));
          received_ += static_cast<std::size_t>(n);
        }
        changed_.notify_all();
        if (options_.status == kSilent) continue;
        tail.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at; (at = tail.find(kStatusQuery)) != std::string::npos;) {
          const std::string answer = static_cast<char>(options_.status) + options_.unasked;
          ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
          tail.erase(0, at + kStatusQuery.size());
        }
        if (tail.size() > 2) tail.erase(0, tail.size() - 2);
      }
      connection.reset();
      {
        std::lock_guard lock(mutex_);
        ++closed_;
      }
      changed_.notify_all();
    }
  });
}

TcpPrinter::~TcpPrinter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TcpPrinter::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TcpPrinter::wait_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

bool TcpPrinter::wait_received(std::size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_ >= total; });
}

std::uint16_t TcpPrinter::refusing_port() {
  std::uint16_t port = 0;
  // Bound and closed again: the port is free, and nothing listens on it.
  listen_loopback(port, 1, 0);
  return port;
}

BlackHole::BlackHole() {
  listener_ = listen_loopback(port_, 0, 0);
  // A backlog of 0 still queues a connection or two; fill the queue, so
  // that the next attempt's SYN is dropped and the attempt hangs.
  for (int i = 0; i < 4; ++i) {
    platform::FileDescriptor filler(
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(std::move(filler));
  }
}

}  // namespace tillport::test
