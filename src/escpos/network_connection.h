// A printer on the network, taking raw ESC/POS over TCP (port 9100 by
// the printers' convention), on Boost.Asio.
//
// Time-outs. open() looks the host up (a name goes to the system's
// resolver, with the resolver's own time-outs; an address is taken as it
// is) and connects within Settings::connect_timeout, trying every address
// the name gives, or fails.
// write() hands the bytes to the system's socket buffer and fails when the
// printer takes no byte at all for Settings::stall_timeout: a printer out
// of paper stops reading, and the worker must not wait for ever holding
// it (the connection is then closed), while a long job on a slow printer that keeps taking bytes
// never times out. The socket's own send buffer is kept small, so that a stalled printer is noticed
// after a few kilobytes rather than after the megabytes a system buffers by default. TCP keep-alive
// is on, so a printer that vanishes while the connection idles is noticed by the system too.
//
// Status. printer_status() sends DLE EOT 1 (the printer status) and waits
// Settings::status_timeout for the one-byte answer; bytes the printer sent
// earlier unasked are dropped first. query_status() words it: "connected"
// when online, "connecting" when the printer says it is offline,
// "connected" with a message when it takes the connection but does not
// answer status, and "error" with the failure's text when asking fails.
//
// Threads: one thread at a time (the driver serialises jobs and status
// queries with its lock). Failures throw ConnectionError naming the
// printer, as connection.h says; a write or a status query that fails
// leaves the connection closed, aborted: what this system still holds for
// the printer is dropped, not delivered later. What the printer has
// already taken stays in its own receive buffer and still prints after the
// failure; on printers with a large buffer that is a good part of a long
// job (over 100 KB on some), and the paper stops wherever that buffer
// ends, with no cut. close() after a successful job lets the system
// deliver what it still holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "escpos/connection.h"

namespace tillport::escpos {

class NetworkConnection final : public Connection {
 public:
  struct Settings {
    std::string host;
    std::uint16_t port = 9100;
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds stall_timeout{10'000};
    // A printer answers status at once; the whole status request of the
    // service must fit in its 2 s deadline.
    std::chrono::milliseconds status_timeout{1'000};
  };

  // What the printer answered to DLE EOT 1.
  enum class Status { online, offline, no_answer };

  explicit NetworkConnection(Settings settings);
  ~NetworkConnection() override;

  void open() override;
  void close() noexcept override;
  bool is_open() const override;
  // "network printer host:port"
  std::string describe() const override;
  void write(std::string_view bytes) override;

  ConnectionStatus query_status() override;

  // The printer's answer to DLE EOT 1: online, offline (bit 3 of the
  // answer), or no answer within status_timeout (a printer that takes
  // print data but never answers status), which leaves the connection
  // closed. Throws ConnectionError when the connection is not open or
  // fails while asking.
  Status printer_status();

  const Settings& settings() const { return settings_; }

 private:
  struct Socket;

  const Settings settings_;
  std::unique_ptr<Socket> socket_;
};

}  // namespace tillport::escpos
