// The translation of SerialSettings into POSIX terminal attributes, used by
// the POSIX serial port and exposed so that the mapping of every setting
// can be checked without a device that honours it (pseudo-terminals keep
// 8N1 framing whatever is asked). POSIX systems only.
#pragma once

#include <termios.h>

#include "platform/serial.h"

namespace tillport::platform {

// The termios speed constant of a baud rate (B9600 for 9600...), or
// nothing when the system has no such standard rate.
std::optional<speed_t> baud_constant(int baudrate);

// Rewrites `tio` for `settings`: raw mode with no translation of any byte
// in either direction, no echo, no signals, receiver on, modem lines
// ignored, the speed, byte size, parity, stop bits and flow control asked
// for, and reads that never block inside the kernel (VMIN = VTIME = 0).
// Attributes not listed are kept as found. Throws SerialSettingError naming
// settings.device for an invalid setting; `tio` is then unchanged.
void apply_serial_settings(termios& tio, const SerialSettings& settings);

}  // namespace tillport::platform
