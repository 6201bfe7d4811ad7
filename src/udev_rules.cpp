// tillport-udev-rules OUTPUT [GROUP]: writes the udev rules of the devices
// the service drives (plugins/udev_rules.h), for the group GROUP (tillport
// by default), to OUTPUT. Run by the build, so the rules follow the tables
// compiled into the service.
#include <fstream>
#include <iostream>
#include <string>

#include "plugins/udev_rules.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "Usage: tillport-udev-rules OUTPUT [GROUP]\n";
    return 2;
  }
  const std::string group = argc == 3 ? argv[2] : "tillport";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << tillport::plugins::udev_rules(tillport::plugins::known_usb_devices(), group);
  out.close();
  if (!out) {
    std::cerr << "tillport-udev-rules: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
