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

UsbConnection::UsbConnection(platform::UsbBus& bus,
                             std::vector<platform::UsbPrinterTarget> candidates, Timeouts timeouts)
    : bus_(bus), candidates_(std::move(candidates)), timeouts_(timeouts) {
  watch_ = bus_.watch([changed = bus_changed_] { *changed = true; });
  look();
}

void UsbConnection::look() {
  last_look_ = std::chrono::steady_clock::now();
  for (const auto& candidate : candidates_) {
    if (bus_.is_present(candidate.vendor, candidate.product)) {
      target_ = candidate;
      lost_ = false;
      return;
    }
  }
  target_.reset();
}

void UsbConnection::find_target() {
  if (candidates_.empty() || (target_ && !lost_)) return;
  // The event tells of a change; a look without one would find the same.
  const bool due = watch_ ? bus_changed_->exchange(false)
                          : std::chrono::steady_clock::now() - last_look_ >= kLookInterval;
  if (due) look();
}

std::string UsbConnection::describe() const {
  if (!target_) return "USB (no supported printer found)";
  return "USB " + platform::to_string(platform::UsbDeviceId{target_->vendor, target_->product});
}

void UsbConnection::open() {
  if (device_) return;
  find_target();
  if (!target_) throw ConnectionError("No supported USB printer was found");
  try {
    device_ = bus_.open_printer(*target_);
    lost_ = false;
  } catch (const platform::UsbError& e) {
    if (e.failure() == platform::UsbFailure::not_found) lost_ = true;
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
