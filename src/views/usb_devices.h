// The USB devices of the host as lsusb lists them, one record per line of
// its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tillport::views {

// A line of lsusb's listing. All four stay texts as printed, leading zeros
// included: "001", "004", "04b8:0e15", "Seiko Epson Corp.".
struct UsbDevice {
  std::string bus;
  std::string device;
  std::string id;
  std::string description;
  bool operator==(const UsbDevice&) const = default;
};

// Output that is not a device listing: a line without ": ID ", or with
// fewer than four blank-separated pieces before it (an empty output, and
// the complaint of a host without lsusb, are such output).
class UsbListingError : public Error {
 public:
  using Error::Error;
};

// Parses lsusb's standard output and error, taken together: one final line
// break is dropped and the rest split at line feeds. In each line the part
// before ": ID ", split at single blanks, gives `bus` (second piece) and
// `device` (fourth); the part after it (up to a second ": ID ") gives `id`,
// its first 9 characters, and `description`, everything from the 11th
// character on. Throws UsbListingError naming the first line of the wrong
// form.
std::vector<UsbDevice> parse_lsusb(std::string_view output);

// Runs lsusb (no shell, no arguments) and parses what it prints. Throws
// UsbListingError, or platform::ProcessError when lsusb cannot be run,
// writes more than 1 MiB or does not finish within 10 s; a call returns
// within 13 s whatever lsusb does (platform/process.h).
std::vector<UsbDevice> list_usb_devices();

}  // namespace tillport::views
