// The parts of the serial layer that are the same on every system.
#include "platform/serial.h"

#include <charconv>
#include <string>

#include "base/text.h"

namespace tillport::platform {

Parity parse_parity(std::string_view code) {
  const std::string key = text::lower_ascii(text::trim(code));
  if (key == "n" || key == "none") return Parity::none;
  if (key == "e" || key == "even") return Parity::even;
  if (key == "o" || key == "odd") return Parity::odd;
  if (key == "m" || key == "mark") return Parity::mark;
  if (key == "s" || key == "space") return Parity::space;
  throw SerialSettingError("invalid parity '" + std::string(code) + "': expected N, E, O, M or S");
}

StopBits parse_stop_bits(std::string_view text) {
  const std::string_view value = text::trim(text);
  if (value == "1") return StopBits::one;
  if (value == "1.5") return StopBits::one_point_five;
  if (value == "2") return StopBits::two;
  throw SerialSettingError("invalid stop bits '" + std::string(text) + "': expected 1, 1.5 or 2");
}

StopBits stop_bits_from_number(double value) {
  if (value == 1.0) return StopBits::one;
  if (value == 1.5) return StopBits::one_point_five;
  if (value == 2.0) return StopBits::two;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  throw SerialSettingError("invalid stop bits '" + std::string(buffer, end) +
                           "': expected 1, 1.5 or 2");
}

std::string_view to_string(Parity parity) {
  switch (parity) {
    case Parity::none:
      return "N";
    case Parity::even:
      return "E";
    case Parity::odd:
      return "O";
    case Parity::mark:
      return "M";
    case Parity::space:
      return "S";
  }
  return "?";
}

std::string_view to_string(StopBits stop_bits) {
  switch (stop_bits) {
    case StopBits::one:
      return "1";
    case StopBits::one_point_five:
      return "1.5";
    case StopBits::two:
      return "2";
  }
  return "?";
}

std::string describe(const SerialSettings& settings) {
  std::string out = settings.device;
  out += ' ';
  out += std::to_string(settings.baudrate);
  out += ' ';
  out += std::to_string(settings.bytesize);
  out += to_string(settings.parity);
  out += to_string(settings.stopbits);
  out += settings.rtscts ? " rtscts=1" : " rtscts=0";
  out += settings.xonxoff ? " xonxoff=1" : " xonxoff=0";
  return out;
}

std::optional<char> SerialPort::read_byte(std::chrono::milliseconds timeout) {
  const std::string byte = read(1, timeout);
  if (byte.empty()) return std::nullopt;
  return byte.front();
}

std::string SerialPort::read_line(std::chrono::milliseconds timeout, char eol, std::size_t max) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto budget = std::max(timeout, std::chrono::milliseconds::zero());
  std::string line;
  // One byte per read, so that nothing after the end of the line is taken
  // from the device; the remaining time shrinks with each byte.
  while (line.size() < max) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const auto left = budget > spent ? budget - spent : std::chrono::milliseconds::zero();
    const std::string byte = read(1, left);
    if (byte.empty()) break;
    line += byte;
    if (byte.front() == eol) break;
  }
  return line;
}

}  // namespace tillport::platform
