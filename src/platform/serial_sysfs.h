// Serial port enumeration from a Linux sysfs tree, the source of
// SerialPorts::list() on this system. The root is a parameter so that a
// made-up tree can stand in for /sys.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/serial.h"

namespace tillport::platform {

// The ports under <sysfs_root>/class/tty, sorted by device name.
//
// A terminal counts as a serial port when it has a `device` link (virtual
// consoles, ptmx and the like have none) and is not a UART slot that the
// kernel reserves with no UART behind it (its `type` attribute reads 0,
// "unknown port"). The device name is "/dev/" + the terminal's name, with
// sysfs's '!' standing for '/'. The description is the `product` string of
// the nearest USB device above the terminal's device (a USB adapter or a
// USB CDC device), else the terminal's name ("ttyS0").
//
// Unreadable entries are skipped; a missing tree gives an empty list.
// Never throws for the tree's contents.
std::vector<PortInfo> list_serial_ports(const std::filesystem::path& sysfs_root = "/sys");

}  // namespace tillport::platform
