// A serial facility for tests: a scripted port list, and opens that reach
// the system's real ports (pseudo-terminals) or stay in memory.
//
//   FakeSerialPorts ports;
//   ports.set_ports({{"/dev/ttyUSB0", "USB-Serial Controller"}});
//   ports.fail_list("no device tree");   // list() throws from now on
//
// By default open() goes to system_serial_ports(), so a test plays the
// device on a Pty. With use_memory_ports() every open hands out a port in
// memory instead, which records each write apart, answers reads with
// nothing at once, and can be told to fail a given write: for tests of what
// the code under test does on every path, without a device.
//
// Threads: every member may be called from any thread (one lock guards the
// whole fake), so a test may inspect it while a worker uses it. Memory
// ports keep the fake's state alive, so they may outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace tillport::test {

namespace detail {
struct FakeSerialState;
}

class FakeSerialPorts final : public platform::SerialPorts {
 public:
  FakeSerialPorts();
  ~FakeSerialPorts() override;

  // What list() returns from now on (and no failure).
  void set_ports(std::vector<platform::PortInfo> ports);
  // list() throws SerialError with this message from now on.
  void fail_list(std::string message);
  int list_calls() const;

  // Opens stay in memory from now on.
  void use_memory_ports();
  // The next open() throws SerialError with this message; later ones work.
  void fail_next_open(std::string message);
  // The write with this number (1 for the first, counted over all memory
  // ports since the fake was made) throws SerialError, having taken
  // nothing.
  void fail_write_number(std::size_t number, std::string message = "write failed: device gone");

  // Every settings passed to open(), successful or not, in order.
  std::vector<platform::SerialSettings> opened() const;
  // Memory ports: each write's bytes, in order, over all ports.
  std::vector<std::string> writes() const;
  // Memory ports closed (by close() or destruction) after a successful open.
  int closes() const;
  // Memory ports open now.
  int open_now() const;

  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings& settings) override;
  std::vector<platform::PortInfo> list() override;

 private:
  std::shared_ptr<detail::FakeSerialState> state_;
};

}  // namespace tillport::test
