#include "support/terminal_simulator.h"

namespace tillport::test {

char xor_of(std::string_view bytes) {
  unsigned char lrc = 0;
  for (char c : bytes) lrc ^= static_cast<unsigned char>(c);
  return static_cast<char>(lrc);
}

std::string echo_answer(std::string_view frame, char result) {
  // Frame offsets: STX 0, pos 1-2, amount 3-10, answer flag 11, mode 12,
  // transaction type 13, currency 14-16, private 17-26.
  std::string answer(1, kStx);
  answer += frame.substr(1, 2);
  answer += result;
  answer += frame.substr(3, 8);
  answer += frame.substr(12, 1);
  answer += frame.substr(14, 3);
  answer += frame.substr(17, 10);
  answer += kEtx;
  answer += xor_of(std::string_view(answer).substr(1));
  return answer;
}

TerminalSimulator::TerminalSimulator(Pty& pty, TerminalBehaviour behaviour)
    : behaviour_(std::move(behaviour)),
      simulator_(pty, [this](std::string_view chunk) { return respond(chunk); }) {}

TerminalSimulator::~TerminalSimulator() { simulator_.stop(); }

std::vector<Arrival> TerminalSimulator::arrivals() const {
  std::lock_guard lock(arrivals_mutex_);
  return arrivals_;
}

std::string TerminalSimulator::respond(std::string_view chunk) {
  std::string reply;
  for (char byte : chunk) {
    if (state_ == State::frame) {
      frame_ += byte;
      if (frame_.size() == 37) {
        reply += behaviour_.frame_reply;
        state_ = behaviour_.frame_reply == std::string(1, kAck) ? State::after_frame : State::idle;
      }
      continue;
    }
    {
      std::lock_guard lock(arrivals_mutex_);
      arrivals_.push_back({byte, std::chrono::steady_clock::now()});
    }
    switch (state_) {
      case State::idle:
        if (byte == kEnq) {
          ++enqs_;
          if (enqs_ > behaviour_.unanswered_enqs) reply += behaviour_.enq_reply;
        } else if (byte == kStx) {
          frame_.assign(1, byte);
          state_ = State::frame;
        }
        break;
      case State::after_frame:
        if (byte == kEot) {
          if (behaviour_.offer_answer) {
            reply += kEnq;
            state_ = State::answer_offered;
          } else {
            state_ = State::idle;
          }
        }
        break;
      case State::answer_offered:
        if (byte == kAck) {
          reply += behaviour_.answer(frame_);
          state_ = State::answer_sent;
        }
        break;
      case State::answer_sent:
        if (byte == kAck) {
          if (behaviour_.close_answer) reply += kEot;
          state_ = State::idle;
        }
        break;
      case State::frame:
        break;
    }
  }
  return reply;
}

}  // namespace tillport::test
