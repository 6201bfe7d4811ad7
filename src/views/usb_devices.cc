/*
 * Runs lsusb and turns its text into one record per line. The first line of the wrong form throws,
 * so a caller gets the whole listing or nothing.
 */
#include "views/usb_devices.h"

#include "platform/process.h"

namespace tillport::views {

namespace {

constexpr std::string_view kIdMark = ": ID ";

// Gives one piece more than there are separators, so an empty text is one empty piece. The pieces
// point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

UsbDevice parse_line(std::string_view line) {
  const std::size_t mark = line.find(kIdMark);
  if (mark == std::string_view::npos) {
    throw UsbListingError(line.empty() ? "lsusb listed no USB device"
                                       : "lsusb printed a line that lists no USB device: " +
                                             std::string(line));
  }
  // "Bus 001 Device 004: ID 04b8:0e15 Seiko" gives the pieces Bus, 001, Device, 004.
  const auto pieces = split(line.substr(0, mark), ' ');
  if (pieces.size() < 4) {
    throw UsbListingError("lsusb printed a line without its bus and device numbers: " +
                          std::string(line));
  }
  std::string_view rest = line.substr(mark + kIdMark.size());
  rest = rest.substr(0, rest.find(kIdMark));
  // The size test keeps substr(10) from throwing when a line ends with its id.
  return UsbDevice{
      .bus = std::string(pieces[1]),
      .device = std::string(pieces[3]),
      .id = std::string(rest.substr(0, 9)),
      .description = rest.size() > 10 ? std::string(rest.substr(10)) : std::string(),
  };
}

}  // namespace

std::vector<UsbDevice> parse_lsusb(std::string_view output) {
  // Otherwise the final line break would leave an empty last line, which parse_line() refuses.
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  std::vector<UsbDevice> devices;
  for (std::string_view line : split(output, '\n')) devices.push_back(parse_line(line));
  return devices;
}

std::vector<UsbDevice> list_usb_devices() {
  return parse_lsusb(platform::run_command({"lsusb"}).text);
}

}  // namespace tillport::views
