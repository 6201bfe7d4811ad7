// A printer on USB: bulk writes to its OUT endpoint, the real-time status
// query on its IN endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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

  // A printer found when it comes: the first of `candidates` (in order of
  // preference) present on the bus is the target, looked for now and, while
  // none is found or the one found is gone, again at an open (each job and
  // each status query). Where the bus gives hot-plug events, it is looked
  // at only after an event said a device came or went; elsewhere at most
  // once every kLookInterval.
  UsbConnection(platform::UsbBus& bus, std::vector<platform::UsbPrinterTarget> candidates,
                Timeouts timeouts);
  static constexpr std::chrono::seconds kLookInterval{1};

  // Whether the bus's hot-plug events are used to find the printer.
  bool watches_hotplug() const { return watch_ != nullptr; }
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
  // Looks at the bus for a candidate when one is due (see the
  // constructor).
  void find_target();
  void look();

  platform::UsbBus& bus_;
  std::optional<platform::UsbPrinterTarget> target_;
  const std::vector<platform::UsbPrinterTarget> candidates_;  // empty: a fixed target
  // The target did not answer the last open: it may be gone.
  bool lost_ = false;
  std::chrono::steady_clock::time_point last_look_{};
  // Set by the bus's thread when a device came or went; shared so that
  // the flag outlives a callback in flight.
  std::shared_ptr<std::atomic<bool>> bus_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::UsbWatch> watch_;
  const Timeouts timeouts_;
  std::unique_ptr<platform::UsbPrinterDevice> device_;
};

}  // namespace tillport::escpos
