// A server that takes connections and never answers: a loopback listener
// on a free port, played by a thread, that accepts every connection, reads
// and drops whatever arrives, and writes nothing, as a hung peer (a CUPS
// server stuck in its own work) does. A connection ends when the client
// closes it.
//
// Also open_connections_to(): how many TCP connections this process holds
// open to a loopback port, to show that a client closed what it opened.
//
// The thread is joined by the destructor on every path. Failures of the
// helper itself throw std::runtime_error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/file_descriptor.h"

namespace tillport::test {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Connections accepted so far, and those the clients have not closed.
  std::size_t accepted() const;
  std::size_t open() const;
  // Waits until `count` connections have been accepted; false on time-out.
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  platform::FileDescriptor listener_;
  std::uint16_t port_ = 0;

  // Guards accepted_ and open_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;

  std::jthread thread_;
};

// The TCP connections (any state but listening) that sockets of this
// process hold to `port` on any address: what a client has opened and not
// closed.
std::size_t open_connections_to(std::uint16_t port);

}  // namespace tillport::test
