// The byte stream under the OPC UA client: a connection to a server, and
// the connector that makes one. The client's protocol code sees only this
// interface, so tests can hand it a scripted stream and no server.
//
// Time limits. Every call that waits takes an absolute deadline on the
// steady clock and never waits past it; a deadline already passed still
// lets a call do what needs no waiting. Running out of time throws
// ConnectionError with status BadTimeout, and the stream is closed: after
// a timed-out write or read, what the peer has received or sent is unknown.
//
// Failures throw ConnectionError with a message naming the peer as
// "host:port" and the system's text. After any failure the stream is
// closed, and every later read or write fails at once.
//
// Threads: a Stream is used by one thread at a time; different streams are
// independent. A Connector may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "opcua/types.h"

namespace tillport::opcua {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Sends every byte before the deadline.
  virtual void write(std::string_view bytes, Deadline deadline) = 0;

  // Receives exactly `size` bytes before the deadline. The peer closing
  // the connection first is a failure ("closed by the server"). The caller
  // bounds `size`: the stream allocates what it is asked for.
  virtual std::string read(std::size_t size, Deadline deadline) = 0;

  // Closes the connection; closing a closed stream does nothing. Never
  // throws.
  virtual void close() noexcept = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;

  // Connects to host (a name, an IPv4 address or an IPv6 address without
  // brackets) on port before the deadline, trying each address the name
  // has in turn.
  virtual std::unique_ptr<Stream> connect(const std::string& host, std::uint16_t port,
                                          Deadline deadline) = 0;
};

// TCP on the system's sockets, with Nagle's delay off: every message of
// the protocol is a whole request waiting for its answer. Looking up a
// host name (not a numeric address) runs the system's resolver, which
// answers from the hosts file or DNS; its own time-outs may outlast the
// deadline, which then fails the connection as soon as the lookup returns.
Connector& tcp_connector();

}  // namespace tillport::opcua
