// Pseudo-terminals as serial devices in tests.
//
// Pty is a pseudo-terminal pair: the code under test opens slave_path()
// as its serial port, and the test plays the device on the master side.
// PtySimulator plays a request/response device on a thread. DeviceLink is
// a stable device path that can be pointed at a pseudo-terminal, removed
// ("unplugged") and pointed again ("plugged back").
//
// Things worth knowing when writing a device simulation:
// - The slave starts with the system's default terminal settings (echo,
//   canonical input, CR/LF mapping), so that a test can tell that the port
//   under test really sets raw mode. Write to the master only once the port
//   is open: before that the slave would echo the bytes back, and the open
//   discards input that arrived before it anyway.
// - By default Pty keeps a descriptor of the slave open itself. The master
//   then sees no hang-up while the port under test is closed between
//   operations, and bytes written to the master in the meantime wait in
//   the slave's input (and are dropped by the port's next open). It reads
//   nothing from that descriptor.
// - Pseudo-terminals keep 8N1 framing whatever is asked; speed, stop bits,
//   flow control flags and raw mode stick and can be read back with
//   slave_termios().
//
// Failures of the helpers themselves throw std::runtime_error. Time-outs
// are total deadlines for one call.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_descriptor.h"

namespace tillport::test {

class Pty {
 public:
  enum class Slave { keep_open, closed };

  explicit Pty(Slave slave = Slave::keep_open);
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // "/dev/pts/N".
  const std::string& slave_path() const { return slave_path_; }
  int master_fd() const { return master_.get(); }
  // -1 when built with Slave::closed.
  int slave_fd() const { return slave_.get(); }

  // The slave's terminal attributes, as the port under test sees them.
  termios slave_termios() const;
  void set_slave_termios(const termios& tio);

  // The device sends `bytes`. Throws when the slave does not take them all
  // within the time-out (its input is full and nobody reads it).
  void write(std::string_view bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // What the port under test wrote, as seen by the device:
  // the first bytes to arrive (empty when nothing came in time);
  std::string read_some(std::chrono::milliseconds timeout) const;
  // exactly n bytes, or fewer when the time-out passes first;
  std::string read_exact(std::size_t n, std::chrono::milliseconds timeout) const;
  // up to and including `eol`, or what came before the time-out;
  std::string read_until(char eol, std::chrono::milliseconds timeout) const;
  // until `done` holds for everything read so far (checked after each
  // chunk), or what came before the time-out;
  std::string read_until(const std::function<bool(std::string_view)>& done,
                         std::chrono::milliseconds timeout) const;
  // everything that arrives during `duration` (always waits it out).
  std::string read_for(std::chrono::milliseconds duration) const;

 private:
  platform::FileDescriptor master_;
  platform::FileDescriptor slave_;
  std::string slave_path_;
};

// Plays a device on the master side of a Pty: on its own thread, for each
// chunk the port under test writes, calls `respond` with that chunk and
// writes back what it returns (nothing when it returns ""). A request may
// arrive split over several chunks, so a responder for a framed protocol
// keeps its own buffer. `respond` runs on the simulator's thread; an
// exception from it is reported as a test failure.
//
// While a simulator runs, the test must not read the master itself; it may
// still write to it (Pty::write), as the device sending unasked.
class PtySimulator {
 public:
  using Responder = std::function<std::string(std::string_view chunk)>;

  PtySimulator(Pty& pty, Responder respond);
  ~PtySimulator();
  PtySimulator(const PtySimulator&) = delete;
  PtySimulator& operator=(const PtySimulator&) = delete;

  // Stops and joins the thread; idempotent.
  void stop();

  // All bytes received so far.
  std::string received() const;

  // Waits until the received bytes satisfy `done`; false on time-out.
  bool wait_until(const std::function<bool(std::string_view)>& done,
                  std::chrono::milliseconds timeout) const;

 private:
  void run();

  Pty& pty_;
  Responder respond_;
  platform::FileDescriptor wake_read_;
  platform::FileDescriptor wake_write_;
  mutable std::mutex mutex_;  // guards received_
  mutable std::condition_variable received_changed_;
  std::string received_;
  std::thread thread_;
};

// A symbolic link in a private temporary directory, named like a device
// ("ttyUSB0"), for tests of a device that goes away and comes back. Each
// re-pointing is atomic: a new link is renamed over the old one, so an
// open of path() finds the old target or the new one, never nothing.
// Removes the link and its directory when destroyed.
class DeviceLink {
 public:
  explicit DeviceLink(std::string_view name = "ttyUSB0");
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const std::string& path() const { return path_; }

  // Plugged in: path() now leads to `target` (a Pty's slave_path()).
  void point_to(const std::string& target);
  // Unplugged: path() no longer exists.
  void remove();

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace tillport::test
