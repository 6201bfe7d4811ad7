// What the serial device libraries do with the port list, once for all of
// them: the debug text of a listing, the "auto" search over the ports'
// descriptions, the status that says whether the configured port is
// present, and the quoted lists of their messages.
//
// Nothing here opens a port. Every function may run on any thread; the
// SerialPorts it is given must allow that (platform/serial.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/driver_status.h"
#include "device/log.h"
#include "platform/serial.h"

namespace tillport::device {

// ['AB', 'CD']: how lists of texts appear in log lines and messages.
std::string quoted_list(const std::vector<std::string>& texts);

// "Serial ports found: [('/dev/ttyUSB0', 'USB-Serial Controller'), ...]".
std::string describe_ports(const std::vector<platform::PortInfo>& ports);

// ports.list(), its describe_ports() line written to `log` at debug level.
// Throws what list() throws.
std::vector<platform::PortInfo> list_ports(platform::SerialPorts& ports, Log& log);

// The device of the first port, in the list's order, whose description
// contains one of `marks` (letter case counting); "" when none does.
std::string find_auto_device(const std::vector<platform::PortInfo>& ports,
                             std::span<const std::string_view> marks);

// Whether `configured` names the listed device `listed`: the same name, or
// the same file once symbolic links are resolved on both sides, so that
// /dev/serial/by-id/usb-... names the /dev/ttyUSB0 the list shows (and a
// listed link names its target). Reads the file system; never throws.
bool same_device(const std::string& configured, const std::string& listed);

// "connected" with no messages when `device` is one of the listed ports
// (same_device), else "disconnected" with "Available device:" followed by
// the description of every port, in the list's order.
DriverStatus port_list_status(const std::vector<platform::PortInfo>& ports,
                              const std::string& device);

}  // namespace tillport::device
