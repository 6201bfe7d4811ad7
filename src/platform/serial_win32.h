// The Windows serial layer's pieces, apart so that tests reach them.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/serial.h"

namespace tillport::platform {

// Sets the line settings of `settings` in `dcb` (raw: binary, no error or
// null-byte handling, flow control only as asked). Throws
// SerialSettingError for a setting the port cannot take.
void apply_serial_settings(DCB& dcb, const SerialSettings& settings);

// The ports of the registry's SERIALCOMM map (what the drivers present
// now), each with its friendly name from SetupAPI where the device has one
// ("USB Serial Device (COM4)"), else its own name; sorted by port name,
// COM2 before COM10. Empty when the map is absent or cannot be read.
std::vector<PortInfo> list_registry_serial_ports();

}  // namespace tillport::platform
