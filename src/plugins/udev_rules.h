// The udev rules that let the service open, as its own unprivileged user,
// the USB devices it drives.
//
// Linux makes a USB device's node owned by root, writable by nobody else,
// unless a rule says otherwise; a receipt printer opened through libusb
// then fails with "access denied" until someone writes such a rule by hand.
// The rules are made from the service's own tables (the receipt printers it
// looks for, the USB ids that choose a display model), at build time, so a
// device added to a table is covered by the next package without anyone
// remembering the rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/usb.h"

namespace tillport::plugins {

// A USB device the service opens, or picks a model by, from its ids.
struct KnownUsbDevice {
  platform::UsbDeviceId id;
  std::string name;  // for the comment above its rule
  std::string kind;  // "receipt printer", "customer display"
};

// The receipt printers of supported_devices(), then the displays of
// display_usb_devices(), in the tables' order.
std::vector<KnownUsbDevice> known_usb_devices();

// The rules file: for each device, its USB node (matched by idVendor and
// idProduct, in lowercase hex as udev reads them) given to `group`, which
// may read and write it; then every serial line on USB (displays, payment
// terminals, scales) left in the group dialout, read and write for it.
// Nothing happens on removal.
std::string udev_rules(const std::vector<KnownUsbDevice>& devices, std::string_view group);

}  // namespace tillport::plugins
