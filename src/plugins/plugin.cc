#include "plugins/plugin.h"

#include "core/page_templates.h"
#include "platform/mtp.h"
#include "platform/network_interfaces.h"
#include "platform/serial.h"
#include "platform/spooler.h"
#include "platform/usb.h"

namespace tillport::plugins {

Facilities Facilities::system() {
  return Facilities{
      .usb = &platform::system_usb_bus(),
      .serial = &platform::system_serial_ports(),
      .spooler = platform::system_spooler(),
      .network = &platform::system_network_interfaces(),
      .mtp = &platform::system_mtp(),
      .templates = templates_dir(),
  };
}

}  // namespace tillport::plugins
