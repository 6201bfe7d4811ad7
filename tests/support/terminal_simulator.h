// A payment terminal speaking protocol E+, played on the master side of a
// pseudo-terminal, and a serial facility whose port list a test sets.
//
// The simulator follows the terminal's side of the exchange: it answers ENQ
// with ACK, takes a 37-byte frame that starts with STX and answers it, then
// on EOT offers its answer with ENQ, sends the 28-byte answer after the
// point of sale's ACK and closes with EOT after the second ACK. Each step
// can be silenced or replaced, so a test can drive every failure. It keeps
// its own copy of the LRC rule, independent of the code under test.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial.h"
#include "support/pty.h"

namespace tillport::test {

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr char kEot = '\x04';
inline constexpr char kEnq = '\x05';
inline constexpr char kAck = '\x06';
inline constexpr char kNak = '\x15';

// The frame the point of sale must send for 12.5 EUR by card, byte by byte.
inline const std::string kWorkedFrame = {0x02, 0x30, 0x31, 0x30, 0x30, 0x30, 0x30, 0x31, 0x32, 0x35,
                                         0x30, 0x30, 0x31, 0x30, 0x39, 0x37, 0x38, 0x20, 0x20, 0x20,
                                         0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x41, 0x30, 0x31,
                                         0x31, 0x42, 0x30, 0x31, 0x30, 0x03, 0x01};

// Exclusive-or of the bytes.
char xor_of(std::string_view bytes);

// The answer a terminal gives to `frame` (37 bytes from the point of
// sale): its pos number, amount, payment mode, currency and private field
// echoed, with `result` as transaction result, STX, ETX and a correct LRC.
std::string echo_answer(std::string_view frame, char result = '0');

struct TerminalBehaviour {
  // ENQs left unanswered before the terminal starts answering them.
  int unanswered_enqs = 0;
  // The answer to ENQ: ACK, another byte, or "" for a silent terminal.
  std::string enq_reply = std::string(1, kAck);
  // Sent once a whole frame has arrived: ACK, another byte, or "" for
  // silence.
  std::string frame_reply = std::string(1, kAck);
  // Sends ENQ after the EOT that follows the acknowledged frame.
  bool offer_answer = true;
  // The answer sent after the ACK to that ENQ, made from the frame.
  std::function<std::string(std::string_view frame)> answer = [](std::string_view frame) {
    return echo_answer(frame);
  };
  // Sends EOT after the ACK to the answer.
  bool close_answer = true;
};

// What the terminal received outside a frame, and when.
struct Arrival {
  char byte;
  std::chrono::steady_clock::time_point at;
};

class TerminalSimulator {
 public:
  TerminalSimulator(Pty& pty, TerminalBehaviour behaviour);
  ~TerminalSimulator();
  TerminalSimulator(const TerminalSimulator&) = delete;
  TerminalSimulator& operator=(const TerminalSimulator&) = delete;

  // Every byte the point of sale wrote, in order.
  std::string received() const { return simulator_.received(); }
  bool wait_until(const std::function<bool(std::string_view)>& done,
                  std::chrono::milliseconds timeout) const {
    return simulator_.wait_until(done, timeout);
  }
  // The one-byte signals received (bytes outside frames), with their time.
  std::vector<Arrival> arrivals() const;
  void stop() { simulator_.stop(); }

 private:
  enum class State { idle, frame, after_frame, answer_offered, answer_sent };

  // Runs on the simulator's thread.
  std::string respond(std::string_view chunk);

  const TerminalBehaviour behaviour_;
  // Touched only by the simulator's thread.
  State state_ = State::idle;
  int enqs_ = 0;
  std::string frame_;

  mutable std::mutex arrivals_mutex_;  // guards arrivals_
  std::vector<Arrival> arrivals_;

  PtySimulator simulator_;  // last: its thread starts when all else is ready
};

// The serial facility of the system for opening, with a port list the test
// sets; counts the opens.
class ListedSerialPorts : public platform::SerialPorts {
 public:
  explicit ListedSerialPorts(std::vector<platform::PortInfo> ports = {})
      : ports_(std::move(ports)) {}

  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings& settings) override {
    {
      std::lock_guard lock(mutex_);
      ++opens_;
      last_settings_ = settings;
    }
    return platform::system_serial_ports().open(settings);
  }
  std::vector<platform::PortInfo> list() override {
    std::lock_guard lock(mutex_);
    return ports_;
  }

  void set_ports(std::vector<platform::PortInfo> ports) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
  }
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  platform::SerialSettings last_settings() const {
    std::lock_guard lock(mutex_);
    return last_settings_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<platform::PortInfo> ports_;
  int opens_ = 0;
  platform::SerialSettings last_settings_;
};

}  // namespace tillport::test
