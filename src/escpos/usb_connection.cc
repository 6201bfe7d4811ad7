#include "escpos/usb_connection.h"

#include "platform/device_access.h"

namespace tillport::escpos {

namespace {

// DLE EOT 1: transmit the printer status. The answer is one byte whose bit
// 3 is set while the printer is offline.
constexpr std::string_view kPrinterStatusQuery = "\x10\x04\x01";
constexpr unsigned char kOfflineBit = 0x08;

}  // namespace

UsbConnection::UsbConnection(platform::UsbBus& bus,
                             std::optional<platform::UsbPrinterTarget> target, Timeouts timeouts)
    : bus_(bus), target_(std::move(target)), timeouts_(timeouts) {}

std::string UsbConnection::describe() const {
  if (!target_) return "USB (no supported printer found)";
  return "USB " + platform::to_string(platform::UsbDeviceId{target_->vendor, target_->product});
}

void UsbConnection::open() {
  if (device_) return;
  if (!target_) throw ConnectionError("No supported USB printer was found");
  try {
    device_ = bus_.open_printer(*target_);
  } catch (const platform::UsbError& e) {
    if (e.failure() == platform::UsbFailure::access_denied) {
      std::throw_with_nested(AccessDeniedError(platform::no_permission_message(
          "USB printer " +
          platform::to_string(platform::UsbDeviceId{target_->vendor, target_->product}))));
    }
    std::throw_with_nested(ConnectionError(e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
}

void UsbConnection::close() noexcept {
  if (!device_) return;
  device_->close();
  device_.reset();
}

void UsbConnection::write(std::string_view bytes) {
  if (!device_) throw ConnectionError("The printer on " + describe() + " is not open");
  try {
    device_->write(bytes, timeouts_.stall);
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
}

bool UsbConnection::is_online() {
  if (!device_) throw ConnectionError("The printer on " + describe() + " is not open");
  std::string answer;
  try {
    device_->write(kPrinterStatusQuery, timeouts_.status_answer);
    answer = device_->read(1, timeouts_.status_answer);
  } catch (const std::exception& e) {
    std::throw_with_nested(ConnectionError(e.what()));
  }
  if (answer.empty()) throw ConnectionError("The printer did not answer the status query");
  return (static_cast<unsigned char>(answer[0]) & kOfflineBit) == 0;
}

ConnectionStatus UsbConnection::query_status() {
  try {
    return {is_online() ? "connected" : "connecting", {}};
  } catch (const std::exception& e) {
    close();
    return {"error", {std::string("Error: ") + e.what()}};
  }
}

}  // namespace tillport::escpos
