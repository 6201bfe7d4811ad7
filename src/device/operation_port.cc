#include "device/operation_port.h"

namespace tillport::device {

OperationPort::OperationPort(std::unique_ptr<platform::SerialPort>& slot, Log& log,
                             std::string closing_line)
    : slot_(slot), log_(log), closing_line_(std::move(closing_line)) {}

OperationPort::~OperationPort() {
  if (!slot_) return;
  try {
    log_.debug(closing_line_);
  } catch (...) {
    // A failing log line must not keep the port open.
  }
  slot_->close();
  slot_.reset();
}

platform::SerialPort& OperationPort::open(platform::SerialPorts& ports,
                                          const platform::SerialSettings& settings) {
  slot_ = ports.open(settings);
  return *slot_;
}

}  // namespace tillport::device
