// What the service says when the operating system refuses it a device.
//
// On a till the service runs as a user of its own, and a device it may not
// open is the commonest fault of a new installation: the printer is there,
// the cable is fine, and only a permission is missing. The message names
// the device and the two remedies, in words the person at the till can act
// on without reading a system error.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace tillport::platform {

// "no permission to open the USB printer 04b8:0202; install the package's
// udev rules or add the service user to the group that owns the device",
// for `device` = "USB printer 04b8:0202".
inline std::string no_permission_message(std::string_view device) {
  return "no permission to open the " + std::string(device) +
         "; install the package's udev rules or add the service user to the group that owns "
         "the device";
}

// Whether a failed open's errno means "not allowed" rather than "not there"
// or "in use".
inline bool is_permission_errno(int err) { return err == EACCES || err == EPERM; }

}  // namespace tillport::platform
