#include "escpos/serial_connection.h"

#include "platform/device_access.h"

namespace tillport::escpos {

SerialConnection::SerialConnection(platform::SerialPorts& ports, platform::SerialSettings settings)
    : ports_(ports), settings_(std::move(settings)) {}

std::string SerialConnection::describe() const { return "serial " + settings_.device; }

void SerialConnection::open() {
  if (port_) return;
  try {
    port_ = ports_.open(settings_);
  } catch (const platform::SerialError& e) {
    // The serial layer has put a refused open in words already.
    if (platform::is_permission_errno(e.sys_errno())) {
      std::throw_with_nested(AccessDeniedError(e.what()));
    }
    std::throw_with_nested(ConnectionError(e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
}

void SerialConnection::close() noexcept {
  if (!port_) return;
  port_->close();
  port_.reset();
}

void SerialConnection::write(std::string_view bytes) {
  if (!port_) throw ConnectionError("The printer on " + describe() + " is not open");
  try {
    port_->write(bytes);
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
}

}  // namespace tillport::escpos
