// Network receipt printers in tests: a listener on a free loopback port,
// played by a thread, that takes one connection at a time as the printers
// do and behaves on each as the test asks.
//
// Behaviours, one per accepted connection in order (the last one repeats):
//  - print: read everything until the client closes, keeping the bytes,
//    and answer each DLE EOT 1 in them with the status byte (unless the
//    printer is silent), followed in the same write by the `unasked`
//    bytes, as a printer that also reports by itself sends them;
//  - never_read: take the connection and read nothing, as a printer out of
//    paper (with a small receive buffer, so the client's writes stall soon);
//  - close_after: read `close_after_bytes` bytes, then hang up.
//
// Also two addresses that no printer answers: a port where nothing listens
// (the connection is refused), and a port whose listener never accepts and
// whose queue is full (the connection attempt hangs).
//
// The thread is joined by the destructor on every path. Failures of the
// helper itself throw std::runtime_error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"

namespace tillport::test {

class TcpPrinter {
 public:
  enum class Behaviour { print, never_read, close_after };

  // Status bytes of the answer to DLE EOT 1.
  static constexpr int kOnline = 0x12;
  static constexpr int kOffline = 0x1A;
  static constexpr int kSilent = -1;

  struct Options {
    std::vector<Behaviour> behaviours = {Behaviour::print};
    int status = kOnline;
    std::size_t close_after_bytes = 1000;
    std::string unasked = {};
  };

  explicit TcpPrinter(Options options);
  TcpPrinter() : TcpPrinter(Options{}) {}
  ~TcpPrinter();
  TcpPrinter(const TcpPrinter&) = delete;
  TcpPrinter& operator=(const TcpPrinter&) = delete;

  std::uint16_t port() const { return port_; }

  // The bytes each connection brought so far, in order of acceptance.
  std::vector<std::string> connections() const;
  // Waits until `count` connections have ended (the client closed or the
  // printer hung up); false on time-out.
  bool wait_closed(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `total` bytes have arrived over all connections; false on
  // time-out.
  bool wait_received(std::size_t total, std::chrono::milliseconds timeout) const;

  // A loopback port where nothing listens.
  static std::uint16_t refusing_port();

 private:
  const Options options_;
  platform::FileDescriptor listener_;
  std::uint16_t port_ = 0;

  // Guards connections_, closed_ and received_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> connections_;
  std::size_t closed_ = 0;
  std::size_t received_ = 0;

  std::jthread thread_;
};

// A listener that never accepts, its queue filled, so that connecting to
// it hangs until the client's own time-out.
class BlackHole {
 public:
  BlackHole();
  std::uint16_t port() const { return port_; }

 private:
  platform::FileDescriptor listener_;
  std::vector<platform::FileDescriptor> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace tillport::test
