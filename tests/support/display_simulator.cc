#include "support/display_simulator.h"

#include <algorithm>
#include <cstdio>

namespace tillport::test {

namespace {

std::string shown_control(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "<%02X>", byte);
  return text;
}

}  // namespace

Screen decode_screen(std::string_view bytes) {
  Screen screen;
  std::size_t row = 0, column = 0;  // 0-based cursor
  const auto put = [&](std::string_view text) {
    if (screen.rows.size() <= row) screen.rows.resize(row + 1);
    std::string& line = screen.rows[row];
    if (line.size() < column) line.resize(column, ' ');
    line.replace(column, std::min(text.size(), line.size() - column), text);
    column += text.size();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0x0C) {
      screen.rows.clear();
      row = column = 0;
      ++screen.clears;
    } else if (byte == 0x0A) {
      ++row;
    } else if (byte == 0x0D) {
      column = 0;
    } else if (byte == 0x1F) {
      if (i + 1 >= bytes.size()) break;
      const auto command = static_cast<unsigned char>(bytes[i + 1]);
      if (command == 0x24) {
        if (i + 3 >= bytes.size()) break;
        // Positions are 1-based; a 0 stays on the first column or row.
        column = std::max(1u, unsigned{static_cast<unsigned char>(bytes[i + 2])}) - 1u;
        row = std::max(1u, unsigned{static_cast<unsigned char>(bytes[i + 3])}) - 1u;
        i += 3;
      } else if (command == 0x43) {
        if (i + 2 >= bytes.size()) break;
        i += 2;
      } else if (command == 0x01) {
        i += 1;
      } else {
        put(shown_control(byte) + shown_control(command));
        i += 1;
      }
    } else if (byte < 0x20 || byte >= 0x7F) {
      put(shown_control(byte));
    } else {
      put(std::string_view(&bytes[i], 1));
    }
  }
  while (!screen.rows.empty() && screen.rows.back().empty()) screen.rows.pop_back();
  return screen;
}

DisplaySimulator::DisplaySimulator(Pty& pty, Answer answer)
    : answer_(answer), simulator_(pty, [this](std::string_view chunk) { return respond(chunk); }) {}

std::string DisplaySimulator::respond(std::string_view /*chunk*/) {
  if (answer_ == Answer::silent) return {};
  std::lock_guard lock(mutex_);
  ++answers_;
  return std::string(1, kAnswerByte);
}

int DisplaySimulator::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

bool DisplaySimulator::wait_for_bytes(std::size_t n, std::chrono::milliseconds timeout) const {
  return simulator_.wait_until([n](std::string_view got) { return got.size() >= n; }, timeout);
}

bool DisplaySimulator::wait_for_screen(const std::vector<std::string>& rows, int clears,
                                       std::chrono::milliseconds timeout) const {
  return simulator_.wait_until(
      [&](std::string_view got) {
        const Screen screen = decode_screen(got);
        return screen.clears >= clears && screen.rows == rows;
      },
      timeout);
}

}  // namespace tillport::test
