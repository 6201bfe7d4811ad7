// A USB bus in memory, with printers that record what they are sent,
// answer reads from a script, and can be told to fail.
//
//   FakeUsbBus bus;
//   FakeUsbPrinter& printer = bus.add_device(0x04b8, 0x0e15);
//   printer.queue_answer("\x12");            // the next read returns it
//   ... code under test opens {0x04b8, 0x0e15} through `bus` ...
//   EXPECT_EQ(printer.written(), "\x10\x04\x01");
//
// A FakeUsbPrinter is the printer itself: it keeps what it received and
// its script across opens, as a real printer does while the code under test
// opens and closes it per job. Each open_printer() of it hands out a new
// device handle of the UsbPrinterDevice interface.
//
// Like the real bus, an open that finds no device, a write to a printer
// that was unplugged, and a use after close throw UsbError with the same
// UsbFailure kinds. Nothing ever waits: a read with nothing scripted
// returns empty at once (a time-out), and a stall is reported at once.
//
// Threads: every member may be called from any thread (one lock guards
// the bus and all its printers), so a test may script and inspect a
// printer while a worker thread uses it. A device handle keeps its printer
// alive, so handles may outlive the bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace tillport::test {

namespace detail {
// What the bus and its printers share; outlives the bus while a printer or
// device handle does.
struct FakeUsbState {
  mutable std::mutex mutex;  // guards every printer, the bus's lists and next_plug
  // Enumeration order is the order of plugging: each plug takes the next
  // number.
  std::uint64_t next_plug = 0;
  // Hot-plug: whether the bus has it, and the watches' callbacks by id.
  bool hotplug = false;
  std::uint64_t next_watch = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watches;

  // Calls every watch's callback; the mutex must not be held.
  void tell_watches() const;
};
}  // namespace detail

class FakeUsbPrinter {
  struct Key {
    explicit Key() = default;
  };

 public:
  // For FakeUsbBus only (Key is private to it).
  FakeUsbPrinter(Key, std::shared_ptr<detail::FakeUsbState> state, platform::UsbDeviceId id)
      : state_(std::move(state)), id_(id), plugged_at_(state_->next_plug++) {}  // lock held
  FakeUsbPrinter(const FakeUsbPrinter&) = delete;
  FakeUsbPrinter& operator=(const FakeUsbPrinter&) = delete;

  // Everything the printer has taken, over all opens, in order.
  std::string written() const;
  void clear_written();

  // The next read returns these bytes (up to the read's `max`; the rest is
  // kept for the reads after it, like a printer's answer longer than asked).
  void queue_answer(std::string bytes);
  // The next read returns nothing, as when the printer does not answer.
  void queue_timeout();
  // Reads scripted and not yet taken (each answer or time-out counts one).
  std::size_t pending_reads() const;

  // The next write (or read) throws UsbError with this message and kind,
  // having sent nothing; later ones succeed again.
  void fail_next_write(std::string message,
                       platform::UsbFailure failure = platform::UsbFailure::other);
  void fail_next_read(std::string message,
                      platform::UsbFailure failure = platform::UsbFailure::other);

  // The printer takes `bytes` more bytes, over as many writes as come, and
  // the write that would pass them takes only what is left of them and then
  // throws UsbError with this message and kind, as a printer unplugged or
  // jammed halfway through a transfer does; later writes succeed again.
  void fail_after(std::size_t bytes, std::string message,
                  platform::UsbFailure failure = platform::UsbFailure::gone);

  // While stalled, every write throws the stall UsbError
  // (UsbFailure::timed_out) after taking nothing, as a printer out of
  // paper with a full buffer does once the caller's stall time-out passes.
  void set_stalled(bool stalled);

  // Takes the printer off the bus: it is no longer listed or found, and
  // every device handle of it fails with UsbFailure::gone. plug() puts it
  // back (at the end of the enumeration order); as on a real bus, only
  // handles opened after that work, those from before stay gone.
  void unplug();
  void plug();

  platform::UsbDeviceId id() const;
  int open_count() const;   // successful open_printer() calls
  int close_count() const;  // closes of an open device handle
  bool is_open() const;     // some device handle of it is open
  // The time-outs of the last write and read, to check that callers bound
  // them; nothing before the first.
  std::optional<std::chrono::milliseconds> last_stall_timeout() const;
  std::optional<std::chrono::milliseconds> last_read_timeout() const;

 private:
  friend class FakeUsbBus;
  friend class FakeUsbPrinterDevice;

  struct Failure {
    std::string message;
    platform::UsbFailure failure;
  };

  // All fields below are guarded by state_->mutex.
  std::shared_ptr<detail::FakeUsbState> state_;
  platform::UsbDeviceId id_;
  bool present_ = true;
  std::uint64_t plugged_at_;  // enumeration order
  std::string written_;
  std::deque<std::optional<std::string>> answers_;  // nullopt: a time-out
  std::optional<Failure> write_failure_;
  std::optional<Failure> read_failure_;
  std::optional<std::size_t> accept_before_failure_;  // with partial_failure_
  std::optional<Failure> partial_failure_;
  bool stalled_ = false;
  int open_count_ = 0;
  int close_count_ = 0;
  int open_handles_ = 0;
  std::optional<std::chrono::milliseconds> last_stall_timeout_;
  std::optional<std::chrono::milliseconds> last_read_timeout_;
};

class FakeUsbBus final : public platform::UsbBus {
 public:
  FakeUsbBus();

  // Attaches a printer at the end of the enumeration order. The reference
  // stays valid for the bus's life.
  FakeUsbPrinter& add_device(std::uint16_t vendor, std::uint16_t product);

  // The first attached printer with that id, or null.
  FakeUsbPrinter* printer(std::uint16_t vendor, std::uint16_t product);

  // The next open_printer() throws UsbError with this message and kind,
  // whatever it asks for; later ones behave normally.
  void fail_next_open(std::string message,
                      platform::UsbFailure failure = platform::UsbFailure::other);

  // From now on the bus cannot be read: list_devices() is empty and
  // list_devices_or_failure() gives this reason.
  void fail_listing(std::string reason);

  // With hot-plug (off until set), watch() gives watches whose callbacks
  // run, on the calling thread, whenever add_device(), unplug() or plug()
  // changes the bus; without, watch() gives null, as a system without
  // hot-plug events does.
  void set_hotplug(bool hotplug);
  std::size_t watch_count() const;
  std::unique_ptr<platform::UsbWatch> watch(std::function<void()> on_change) override;

  // Every target passed to open_printer(), successful or not, in order.
  std::vector<platform::UsbPrinterTarget> opened_targets() const;
  // Every (vendor, product) passed to is_present(), in order.
  std::vector<platform::UsbDeviceId> presence_queries() const;

  bool is_present(std::uint16_t vendor, std::uint16_t product) override;
  std::vector<platform::UsbDeviceId> list_devices() override;
  Listing list_devices_or_failure() override;
  std::unique_ptr<platform::UsbPrinterDevice> open_printer(
      const platform::UsbPrinterTarget& target) override;

 private:
  // The present printers in enumeration order; state_->mutex held.
  std::vector<std::shared_ptr<FakeUsbPrinter>> present_locked() const;
  // The first present printer with that id; state_->mutex held.
  std::shared_ptr<FakeUsbPrinter> find_locked(platform::UsbDeviceId id) const;

  std::shared_ptr<detail::FakeUsbState> state_;
  // Guarded by state_->mutex.
  std::vector<std::shared_ptr<FakeUsbPrinter>> printers_;  // in order of adding
  std::vector<platform::UsbPrinterTarget> opened_targets_;
  std::vector<platform::UsbDeviceId> presence_queries_;
  std::optional<FakeUsbPrinter::Failure> open_failure_;
  std::string listing_failure_;
};

}  // namespace tillport::test
