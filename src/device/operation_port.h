// A serial port opened for one operation (a display message, a payment) and
// closed at its end on every path, by this object's destructor.
//
//   device::OperationPort port(serial_, log, "Closing serial port for ...");
//   try {
//     port.open(ports, settings);   // serial_ now holds the open port
//     ...                           // uses serial_
//   } catch (const std::exception& e) {
//     log.error(...);               // logged while the port is still open
//   }
//   // here, or on any way out: the closing line, then the port closed
//
// The port lives in the caller's own slot (a member that the operation's
// steps use) so that the steps need no extra argument; the slot is empty
// again once this object is gone. Nothing is logged when no port was
// opened. One thread: the one running the operation.
#pragma once

#include <memory>
#include <string>

#include "device/log.h"
#include "platform/serial.h"

namespace tillport::device {

class OperationPort {
 public:
  // `slot` must be empty and outlive this object.
  OperationPort(std::unique_ptr<platform::SerialPort>& slot, Log& log, std::string closing_line);
  // The closing line at debug level, then the port closed and the slot
  // emptied. Never throws.
  ~OperationPort();
  OperationPort(const OperationPort&) = delete;
  OperationPort& operator=(const OperationPort&) = delete;

  // Opens the port into the slot. Throws what SerialPorts::open throws,
  // leaving the slot empty.
  platform::SerialPort& open(platform::SerialPorts& ports,
                             const platform::SerialSettings& settings);

 private:
  std::unique_ptr<platform::SerialPort>& slot_;
  Log& log_;
  const std::string closing_line_;
};

}  // namespace tillport::device
