// The transfer loops of the libusb printer device, apart from libusb's
// handles so that a scripted transfer can stand in for a device.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/usb.h"

namespace tillport::platform::detail {

// One bulk transfer on a fixed endpoint, with libusb_bulk_transfer's
// contract: moves up to `length` bytes, stores the count moved in
// *transferred (also on time-out and error) and returns a libusb code.
using BulkTransfer =
    std::function<int(unsigned char* data, int length, int* transferred, unsigned int timeout_ms)>;

// Bytes per OUT transfer: small enough that a printer taking data slowly
// shows progress to the stall check often, large enough that a fast one is
// not slowed by per-transfer overhead.
inline constexpr std::size_t kMaxOutTransfer = 16 * 1024;

// libusb's time-out for a transfer bounded by `timeout`: never 0, which
// libusb reads as "no limit" (0 and less become 1 ms), and clamped to what
// its unsigned int holds.
unsigned int libusb_transfer_timeout(std::chrono::milliseconds timeout);

// "LIBUSB_ERROR_PIPE (Pipe error)": libusb's name and text for a code.
std::string libusb_error_text(int rc);

// The UsbError of a failed transfer on device `name` ("04b8:0e03");
// direction is "write to" or "read from".
UsbError transfer_error(std::string_view name, std::string_view direction, int rc);

// UsbPrinterDevice::write over `transfer`: chunks of at most
// kMaxOutTransfer, each bounded by stall_timeout, a partial transfer
// counting as progress.
void bulk_write(const BulkTransfer& transfer, std::string_view name, std::string_view bytes,
                std::chrono::milliseconds stall_timeout);

// UsbPrinterDevice::read over `transfer`: serves `pending` first; else one
// transfer into a buffer of whole packets of `packet_size` bytes, returning
// up to `max` bytes and leaving the rest in `pending`.
std::string bulk_read(const BulkTransfer& transfer, std::string_view name, std::size_t max,
                      int packet_size, std::chrono::milliseconds timeout, std::string& pending);

}  // namespace tillport::platform::detail
