#include "customer_display/models.h"

namespace tillport::customer_display {

namespace {
constexpr std::string_view kCursorOff("\x1f\x43\x00", 3);
constexpr std::string_view kOverwriteMode("\x1f\x01", 2);
}  // namespace

void BixolonDriver::setup_customer_display() {
  cmd_serial_write(kCursorOff);
  debug("LCD cursor set to off");
}

void LabauDriver::setup_customer_display() {
  cmd_serial_write(kOverwriteMode);
  debug("Overwrite mode");
}

void LabauDriver::move_down(int /*row*/) {
  debug("Move One line down");
  cmd_serial_write("\x0a");
  cmd_serial_write("\x0d");
}

void EpsonDriver::setup_customer_display() {
  cmd_serial_write(kCursorOff);
  debug("LCD cursor set to off");
}

void EpsonDriver::serial_write(std::string_view bytes) {
  AbstractDriver::serial_write(bytes);
  port().read(1, read_timeout());
}

}  // namespace tillport::customer_display
