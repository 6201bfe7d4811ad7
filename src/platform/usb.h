// USB: finding devices by vendor and product id, and talking to a printer
// through its bulk endpoints.
//
// A printer is reached through one interface (usually 0) with one bulk OUT
// endpoint for the data (usually 0x01) and one bulk IN endpoint for what the
// printer answers (usually 0x82). Opening claims that interface for this
// process; where the operating system has bound its own printer driver to
// it (Linux's usblp), that driver is detached first and attached again when
// the device is closed, so the printer is left as it was found.
//
// Time-outs. libusb reads a transfer time-out of 0 as "wait for ever"; this
// interface never does. Every call that waits takes its own bound, and a
// bound of 0 (or less) means "do not wait": the transfer gets the shortest
// wait the USB stack offers (1 ms) and whatever it brings.
// - write() is bounded by a stall time-out: the longest it waits without
//   the printer taking a single byte. A printer that keeps taking data,
//   however slowly, never times out; one that stops (paper out, cover open,
//   a jammed mechanism, its buffer full for good) fails the call after that
//   long instead of blocking the calling thread for ever.
// - read() is bounded by a deadline for the one transfer it makes; a
//   time-out is not an error, it returns nothing.
//
// Threads. A UsbPrinterDevice is used by one thread at a time (it holds no
// lock; two threads writing, or one reading while another closes, is a bug
// of the caller). Different devices are independent. The UsbBus may be used
// from any thread.
//
// Failures throw UsbError (a tillport::Error) whose message names the
// device as "vendor:product" in four-digit lowercase hex ("04b8:0e03") and,
// for a failed libusb call, libusb's name and text for the error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tillport::platform {

// What kind of failure a UsbError reports, for callers that react to some
// (a device that is gone may come back and be opened again).
enum class UsbFailure {
  not_found,      // no such device on the bus (or no USB stack at all)
  gone,           // the device disappeared while open (unplugged, switched off)
  timed_out,      // a write made no progress within its stall time-out
  access_denied,  // no permission to open the device
  busy,           // the interface is claimed by another program
  not_open,       // the device was used after close()
  other,          // any other failure of the USB stack or the device
};

class UsbError : public Error {
 public:
  explicit UsbError(const std::string& what, UsbFailure failure = UsbFailure::other)
      : Error(what), failure_(failure) {}

  UsbFailure failure() const noexcept { return failure_; }

 private:
  UsbFailure failure_;
};

// A device as the bus lists it.
struct UsbDeviceId {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbDeviceId&, const UsbDeviceId&) = default;
};

// "04b8:0e03": the form every message of this layer uses. Inline, so that
// fakes of this interface need nothing of the libusb implementation.
inline std::string to_string(UsbDeviceId id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(id.vendor),
                static_cast<unsigned>(id.product));
  return text;
}

// How to reach a printer. The first device on the bus with this vendor and
// product id is the one opened.
struct UsbPrinterTarget {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint8_t in_endpoint = 0x82;   // bulk IN: the printer's answers
  std::uint8_t out_endpoint = 0x01;  // bulk OUT: the data to print
  // Not called "interface": Windows headers define that word as a macro.
  int interface_number = 0;
};

// The longest a write waits, by default, for a printer that takes nothing.
inline constexpr std::chrono::milliseconds kDefaultUsbStallTimeout{10'000};

// An open printer whose interface this process has claimed. Closed by
// close() or by the destructor. See the file comment for time-outs and the
// thread rule.
class UsbPrinterDevice {
 public:
  UsbPrinterDevice() = default;
  UsbPrinterDevice(const UsbPrinterDevice&) = delete;
  UsbPrinterDevice& operator=(const UsbPrinterDevice&) = delete;
  virtual ~UsbPrinterDevice() = default;

  // Sends every byte to the OUT endpoint, in transfers of bounded size.
  // Each transfer may wait up to stall_timeout; one that moves at least one
  // byte counts as progress and the next starts with a fresh bound. Throws
  // UsbError when a transfer moves nothing within stall_timeout
  // (UsbFailure::timed_out; the message says how many bytes went before),
  // when the device is gone (UsbFailure::gone), when it is closed
  // (UsbFailure::not_open), or on any other failure of the transfer. After
  // a throw, an unknown prefix of `bytes` has reached the printer. An empty
  // `bytes` on an open device returns at once.
  virtual void write(std::string_view bytes, std::chrono::milliseconds stall_timeout) = 0;

  // Makes one transfer from the IN endpoint and returns what it brings, at
  // most `max` bytes: empty when nothing arrives within `timeout`. Bytes the
  // printer sent beyond `max` in the same transfer are kept and returned by
  // the next read, before the device is asked again. max == 0 returns an
  // empty string at once. Throws UsbError when the device is gone, closed,
  // or the transfer fails.
  virtual std::string read(std::size_t max, std::chrono::milliseconds timeout) = 0;

  virtual bool is_open() const = 0;

  // Releases the interface, gives it back to the operating system's driver
  // if open() took it from one, and closes the device. Closing a closed
  // device does nothing. Never throws; a device that is already gone closes
  // quietly.
  virtual void close() noexcept = 0;
};

// A watch of the bus's hot-plug events; destroying it ends the watch, and
// once the destructor has returned the callback is never called again.
class UsbWatch {
 public:
  UsbWatch() = default;
  UsbWatch(const UsbWatch&) = delete;
  UsbWatch& operator=(const UsbWatch&) = delete;
  virtual ~UsbWatch() = default;
};

// The USB facility as plugins see it. Production code uses
// system_usb_bus(); tests hand a fake.
class UsbBus {
 public:
  virtual ~UsbBus() = default;

  // Whether a device with this vendor and product id is attached now.
  // False, not an error, when the bus cannot be read at all (no USB stack,
  // no permission to list it).
  virtual bool is_present(std::uint16_t vendor, std::uint16_t product) = 0;

  // Every attached device, in the bus's enumeration order (which is not
  // stable across plugging). Empty when the bus cannot be read.
  virtual std::vector<UsbDeviceId> list_devices() = 0;

  // What list_devices() gives, and why it is empty when the bus cannot be
  // read (no USB stack, no permission, a listing that failed): for a
  // caller that would otherwise take "nothing attached" for an answer. The
  // default reads the list and reports no failure.
  struct Listing {
    std::vector<UsbDeviceId> devices;
    std::string failure;  // empty when the bus was read
  };
  virtual Listing list_devices_or_failure() { return Listing{list_devices(), {}}; }

  // Opens the first device matching target.vendor and target.product and
  // claims target.interface_number. The caller owns the result. Throws
  // UsbError: UsbFailure::not_found when no such device is attached,
  // access_denied or busy when it cannot be opened or claimed, other for
  // the rest. On failure nothing stays open or claimed.
  virtual std::unique_ptr<UsbPrinterDevice> open_printer(const UsbPrinterTarget& target) = 0;

  // Calls `on_change` whenever a device arrives on the bus or leaves it,
  // on a thread of the bus's own (so it must be quick and take no lock the
  // caller holds while destroying the watch), for as long as the returned
  // watch lives. Null where the system gives no hot-plug events (no such
  // support in libusb, no USB stack): a caller then looks at the bus itself
  // when it needs to. The default has none.
  virtual std::unique_ptr<UsbWatch> watch(std::function<void()> on_change) {
    (void)on_change;
    return nullptr;
  }
};

// The real facility of this system, on libusb. Its libusb context is made
// on first use and lives for the whole process.
UsbBus& system_usb_bus();

}  // namespace tillport::platform
