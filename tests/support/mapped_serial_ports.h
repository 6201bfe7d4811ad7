// Real serial ports under the names that code under test must use.
//
// Pseudo-terminals live at /dev/pts/N, while code that checks how a serial
// port is named ("/dev/ttyS0", "/dev/ttyUSB0") refuses such a path. This
// facility maps names to pseudo-terminals: open() of a mapped name opens
// the real port (the system's serial layer, termios and all) at its target
// with the same settings; any other name is opened as it stands. Nothing
// in /dev is touched.
//
// Framing. A pseudo-terminal keeps 8 data bits without parity whatever it
// is asked, and refuses mark and space parity outright, so a mapped port
// is opened 8N1 when the byte size asked is one a UART takes (5 to 8); the
// framing asked is in opened(), and one no port can take (a byte size of
// 9) still reaches the serial layer, which refuses it.
//
// It also watches the ports it hands out: every open asked for is recorded
// with the name as asked, the ports count their closes, and a hook can run
// right after each successful open (a device that sends as soon as the
// line is opened: bytes sent before the open would be discarded by it).
//
// Threads: open() and the queries may be called from any thread; set the
// mapping and the hook before the code under test runs. Header-only, for
// test programs and benchmarks that link the platform layer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/serial.h"

namespace tillport::test_support {

class MappedSerialPorts final : public platform::SerialPorts {
 public:
  // open() of `name` opens `target` (a Pty's slave_path()).
  void map(std::string name, std::string target) {
    MutexLock lock(state_->mutex);
    state_->targets[std::move(name)] = std::move(target);
  }

  // Runs after each successful open, on the thread that opened.
  void on_open(std::function<void()> hook) {
    MutexLock lock(state_->mutex);
    state_->on_open = std::move(hook);
  }

  // The settings of every open asked for, successful or not, in order,
  // with the device named as the caller named it.
  std::vector<platform::SerialSettings> opened() const {
    MutexLock lock(state_->mutex);
    return state_->opened;
  }

  // Ports opened and not yet closed.
  int open_ports() const {
    MutexLock lock(state_->mutex);
    return state_->open_ports;
  }

  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings& settings) override {
    platform::SerialSettings real = settings;
    std::function<void()> hook;
    {
      MutexLock lock(state_->mutex);
      state_->opened.push_back(settings);
      if (auto at = state_->targets.find(settings.device); at != state_->targets.end()) {
        real.device = at->second;
        if (real.bytesize >= 5 && real.bytesize <= 8) {
          real.bytesize = 8;
          real.parity = platform::Parity::none;
        }
      }
      hook = state_->on_open;
    }
    auto port = std::make_unique<WatchedPort>(state_, platform::open_serial_port(real));
    if (hook) hook();
    return port;
  }

  std::vector<platform::PortInfo> list() override { return {}; }

 private:
  struct State {
    mutable Mutex mutex;  // guards every field below
    std::map<std::string, std::string> targets TILLPORT_GUARDED_BY(mutex);
    std::function<void()> on_open TILLPORT_GUARDED_BY(mutex);
    std::vector<platform::SerialSettings> opened TILLPORT_GUARDED_BY(mutex);
    int open_ports TILLPORT_GUARDED_BY(mutex) = 0;
  };

  // A real port that reports its close.
  class WatchedPort final : public platform::SerialPort {
   public:
    WatchedPort(std::shared_ptr<State> state, std::unique_ptr<platform::SerialPort> port)
        : state_(std::move(state)), port_(std::move(port)) {
      MutexLock lock(state_->mutex);
      ++state_->open_ports;
    }
    ~WatchedPort() override { close(); }

    std::string read(std::size_t n, std::chrono::milliseconds timeout) override {
      return port_->read(n, timeout);
    }
    void write(std::string_view bytes) override { port_->write(bytes); }
    void flush_input() override { port_->flush_input(); }
    bool is_open() const override { return port_->is_open(); }
    void close() noexcept override {
      if (!port_->is_open()) return;
      port_->close();
      MutexLock lock(state_->mutex);
      --state_->open_ports;
    }

   private:
    std::shared_ptr<State> state_;
    std::unique_ptr<platform::SerialPort> port_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tillport::test_support
