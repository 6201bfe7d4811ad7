// A printer on USB: bulk writes to its OUT endpoint, the real-time status
// query on its IN endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "escpos/connection.h"
#include "platform/usb.h"

namespace tillport::escpos {

class UsbConnection final : public Connection {
 public:
  struct Timeouts {
    // A write that moves no byte for this long fails the job (paper out,
    // cover open): the worker must not wait for ever holding the printer.
    std::chrono::milliseconds stall{10'000};
    // How long the online query waits for the printer's answer.
    std::chrono::milliseconds status_answer{2'000};
  };

  // `bus` must outlive the connection. Without a target (no supported
  // printer was found) every open() fails.
  UsbConnection(platform::UsbBus& bus, std::optional<platform::UsbPrinterTarget> target,
                Timeouts timeouts);
  ~UsbConnection() override { close(); }

  void open() override;
  void close() noexcept override;
  bool is_open() const override { return device_ != nullptr; }
  std::string describe() const override;
  void write(std::string_view bytes) override;

  // Asks the printer whether it is online (DLE EOT 1, the printer status):
  // true when online, false when it reports itself offline. Throws
  // ConnectionError when the connection is closed, the printer does not
  // answer in time, or the transfer fails.
  bool is_online();

  // "connected" when online, "connecting" when the printer says it is
  // offline, "error" with "Error: <what>" when the query fails (the
  // connection is closed then).
  ConnectionStatus query_status() override;

  const std::optional<platform::UsbPrinterTarget>& target() const { return target_; }

 private:
  platform::UsbBus& bus_;
  const std::optional<platform::UsbPrinterTarget> target_;
  const Timeouts timeouts_;
  std::unique_ptr<platform::UsbPrinterDevice> device_;
};

}  // namespace tillport::escpos
