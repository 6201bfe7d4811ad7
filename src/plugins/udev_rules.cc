#include "plugins/udev_rules.h"

#include <cstdio>

#include "plugins/display_plugin.h"
#include "plugins/escpos_plugin.h"

namespace tillport::plugins {

namespace {

std::string hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::vector<KnownUsbDevice> known_usb_devices() {
  std::vector<KnownUsbDevice> devices;
  for (const auto& printer : supported_devices()) {
    devices.push_back({{printer.vendor, printer.product}, printer.name, "receipt printer"});
  }
  for (const auto& [id, model] : display_usb_devices()) {
    devices.push_back({id, model, "customer display"});
  }
  return devices;
}

std::string udev_rules(const std::vector<KnownUsbDevice>& devices, std::string_view group) {
  const std::string owner(group);
  std::string out = "# udev rules of tillportd: the service's group, " + owner +
                    ", may open the USB devices\n"
                    "# the service drives. Made at build time from the service's device\n"
                    "# tables; an edit here is lost with the next package.\n"
                    "ACTION==\"remove\", GOTO=\"tillportd_end\"\n"
                    "\n";
  for (const auto& device : devices) {
    // udev reads comments on lines of their own only.
    out += "# " + device.kind + ": " + device.name + "\n";
    out += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" +
           hex4(device.id.vendor) + "\", ATTR{idProduct}==\"" + hex4(device.id.product) +
           "\", GROUP=\"" + owner + "\", MODE=\"0664\"\n";
  }
  out +=
      "\n"
      "# Serial lines on USB adapters (displays, payment terminals, scales): the\n"
      "# group dialout, which the service's user is in, reads and writes them.\n"
      "SUBSYSTEM==\"tty\", SUBSYSTEMS==\"usb\", GROUP=\"dialout\", MODE=\"0660\"\n"
      "\n"
      "LABEL=\"tillportd_end\"\n";
  return out;
}

}  // namespace tillport::plugins
