// USB on libusb. Every transfer carries a finite libusb time-out: libusb's
// 0 ("for ever") would let a silent printer hold the caller's thread, and
// with it the printer's connection lock, indefinitely.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "platform/usb.h"
#include "platform/usb_transfer.h"

namespace tillport::platform {

namespace detail {

unsigned int libusb_transfer_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 1;
  if (timeout.count() >= static_cast<long long>(UINT_MAX)) return UINT_MAX;
  return static_cast<unsigned int>(timeout.count());
}

std::string libusb_error_text(int rc) {
  return std::string(libusb_error_name(rc)) + " (" +
         libusb_strerror(static_cast<libusb_error>(rc)) + ")";
}

UsbError transfer_error(std::string_view name, std::string_view direction, int rc) {
  if (rc == LIBUSB_ERROR_NO_DEVICE) {
    return UsbError("USB device " + std::string(name) +
                        " is gone (unplugged or switched off): " + libusb_error_text(rc),
                    UsbFailure::gone);
  }
  return UsbError(std::string(direction) + " USB device " + std::string(name) +
                      " failed: " + libusb_error_text(rc),
                  UsbFailure::other);
}

void bulk_write(const BulkTransfer& transfer, std::string_view name, std::string_view bytes,
                std::chrono::milliseconds stall_timeout) {
  const unsigned int timeout = libusb_transfer_timeout(stall_timeout);
  // libusb takes a non-const buffer for both directions; OUT transfers only
  // read it.
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int chunk = static_cast<int>(std::min(bytes.size() - done, kMaxOutTransfer));
    int transferred = 0;
    const int rc = transfer(data + done, chunk, &transferred, timeout);
    const bool moved = transferred > 0;
    if (moved) done += static_cast<std::size_t>(std::min(transferred, chunk));
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT)
      throw transfer_error(name, "write to", rc);
    // A time-out that moved some bytes is progress: the printer is taking
    // data, just slowly.
    if (moved) continue;
    throw UsbError("write to USB device " + std::string(name) + " timed out: " +
                       std::to_string(done) + " of " + std::to_string(bytes.size()) +
                       " bytes written, then the printer took nothing for " +
                       std::to_string(std::max<long long>(stall_timeout.count(), 0)) + " ms",
                   UsbFailure::timed_out);
  }
}

std::string bulk_read(const BulkTransfer& transfer, std::string_view name, std::size_t max,
                      int packet_size, std::chrono::milliseconds timeout, std::string& pending) {
  const auto take_pending = [&] {
    if (pending.size() <= max) return std::exchange(pending, {});
    std::string out = pending.substr(0, max);
    pending.erase(0, max);
    return out;
  };
  if (max == 0) return {};
  if (!pending.empty()) return take_pending();
  // A buffer shorter than the packet the device sends would overflow; a
  // whole number of packets cannot.
  const auto packet = static_cast<std::size_t>(packet_size > 0 ? packet_size : 512);
  if (max > static_cast<std::size_t>(INT_MAX) - packet) {
    throw UsbError("read from USB device " + std::string(name) + ": " + std::to_string(max) +
                   " bytes asked in one transfer, more than USB can carry");
  }
  const std::size_t size = (max + packet - 1) / packet * packet;
  std::string buffer(size, '\0');
  int transferred = 0;
  const int rc = transfer(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(size),
                          &transferred, libusb_transfer_timeout(timeout));
  if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT)
    throw transfer_error(name, "read from", rc);
  buffer.resize(std::min(static_cast<std::size_t>(std::max(transferred, 0)), size));
  pending = std::move(buffer);
  return take_pending();
}

}  // namespace detail

namespace {

using std::chrono::milliseconds;

// 512 is the largest bulk packet below USB 3; used when a device reports
// no size of its own.
constexpr int kFallbackPacketSize = 512;

UsbFailure failure_of(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbFailure::gone;
    case LIBUSB_ERROR_ACCESS:
      return UsbFailure::access_denied;
    case LIBUSB_ERROR_BUSY:
      return UsbFailure::busy;
    default:
      return UsbFailure::other;
  }
}

std::string libusb_text(int rc) { return detail::libusb_error_text(rc); }

// The process's libusb context. Devices share ownership of it, so that a
// device closed late in the process's exit still has a live context.
class UsbContext {
 public:
  UsbContext() {
    const int rc = libusb_init(&context_);
    if (rc != LIBUSB_SUCCESS) {
      context_ = nullptr;
      init_error_ = rc;
    }
  }
  ~UsbContext() {
    if (context_ != nullptr) libusb_exit(context_);
  }
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;

  // Null when libusb could not start (no USB stack on this machine).
  libusb_context* get() const noexcept { return context_; }
  // The libusb error of a failed start, LIBUSB_SUCCESS otherwise.
  int init_error() const noexcept { return init_error_; }

 private:
  libusb_context* context_ = nullptr;
  int init_error_ = LIBUSB_SUCCESS;
};

std::shared_ptr<UsbContext> process_context() {
  static const std::shared_ptr<UsbContext> context = std::make_shared<UsbContext>();
  return context;
}

// A snapshot of the attached devices; holds one reference to each.
class DeviceList {
 public:
  explicit DeviceList(libusb_context* context) {
    const ssize_t count = libusb_get_device_list(context, &list_);
    if (count < 0) {
      list_ = nullptr;
      error_ = static_cast<int>(count);
    } else {
      count_ = static_cast<std::size_t>(count);
    }
  }
  ~DeviceList() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  int error() const noexcept { return error_; }
  std::span<libusb_device* const> devices() const noexcept { return {list_, count_}; }

 private:
  libusb_device** list_ = nullptr;
  std::size_t count_ = 0;
  int error_ = LIBUSB_SUCCESS;
};

UsbDeviceId id_of(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  // Cannot fail since libusb 1.0.16: the descriptor is cached at enumeration.
  libusb_get_device_descriptor(device, &descriptor);
  return {descriptor.idVendor, descriptor.idProduct};
}

// The owner of an open libusb device handle.
class UsbHandle {
 public:
  UsbHandle() noexcept = default;
  explicit UsbHandle(libusb_device_handle* handle) noexcept : handle_(handle) {}
  ~UsbHandle() { reset(); }
  UsbHandle(const UsbHandle&) = delete;
  UsbHandle& operator=(const UsbHandle&) = delete;
  UsbHandle(UsbHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UsbHandle& operator=(UsbHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  libusb_device_handle* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  void reset() noexcept {
    if (handle_ != nullptr) libusb_close(std::exchange(handle_, nullptr));
  }

 private:
  libusb_device_handle* handle_ = nullptr;
};

class LibusbPrinterDevice final : public UsbPrinterDevice {
 public:
  LibusbPrinterDevice(std::shared_ptr<UsbContext> context, UsbHandle handle,
                      const UsbPrinterTarget& target)
      : context_(std::move(context)),
        handle_(std::move(handle)),
        target_(target),
        name_(to_string(UsbDeviceId{target.vendor, target.product})) {}
  ~LibusbPrinterDevice() override { close(); }

  // Takes the interface from the kernel's driver and claims it. On failure
  // the caller drops the device, whose close() undoes what was done.
  void claim() {
    libusb_device_handle* handle = handle_.get();
    const int interface_number = target_.interface_number;
    // Where libusb can, it detaches the kernel driver on claim and attaches
    // it again on release by itself; elsewhere it is done by hand.
    if (libusb_set_auto_detach_kernel_driver(handle, 1) != LIBUSB_SUCCESS) {
      if (libusb_kernel_driver_active(handle, interface_number) == 1) {
        const int rc = libusb_detach_kernel_driver(handle, interface_number);
        if (rc == LIBUSB_SUCCESS) {
          reattach_kernel_driver_ = true;
        } else if (rc != LIBUSB_ERROR_NOT_FOUND) {
          throw UsbError("could not detach the system driver from interface " +
                             std::to_string(interface_number) + " of USB device " + name_ + ": " +
                             libusb_text(rc),
                         failure_of(rc));
        }
      }
    }
    const int rc = libusb_claim_interface(handle, interface_number);
    if (rc != LIBUSB_SUCCESS) {
      throw UsbError("could not claim interface " + std::to_string(interface_number) +
                         " of USB device " + name_ + ": " + libusb_text(rc),
                     failure_of(rc));
    }
    claimed_ = true;
    const int packet = libusb_get_max_packet_size(libusb_get_device(handle), target_.in_endpoint);
    in_packet_size_ = packet > 0 ? packet : kFallbackPacketSize;
  }

  void write(std::string_view bytes, milliseconds stall_timeout) override {
    detail::bulk_write(transfer_on(open_handle(), target_.out_endpoint), name_, bytes,
                       stall_timeout);
  }

  std::string read(std::size_t max, milliseconds timeout) override {
    return detail::bulk_read(transfer_on(open_handle(), target_.in_endpoint), name_, max,
                             in_packet_size_, timeout, pending_);
  }

  bool is_open() const override { return static_cast<bool>(handle_); }

  void close() noexcept override {
    if (!handle_) return;
    libusb_device_handle* handle = handle_.get();
    // Both fail harmlessly when the device is already gone.
    if (claimed_) libusb_release_interface(handle, target_.interface_number);
    if (reattach_kernel_driver_) libusb_attach_kernel_driver(handle, target_.interface_number);
    claimed_ = false;
    reattach_kernel_driver_ = false;
    pending_.clear();
    handle_.reset();
  }

 private:
  libusb_device_handle* open_handle() const {
    if (!handle_) throw UsbError("USB device " + name_ + " is not open", UsbFailure::not_open);
    return handle_.get();
  }

  static detail::BulkTransfer transfer_on(libusb_device_handle* handle, std::uint8_t endpoint) {
    return [handle, endpoint](unsigned char* data, int length, int* transferred,
                              unsigned int timeout_ms) {
      return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout_ms);
    };
  }

  std::shared_ptr<UsbContext> context_;  // outlives handle_ (declared first)
  UsbHandle handle_;
  UsbPrinterTarget target_;
  std::string name_;
  bool claimed_ = false;
  bool reattach_kernel_driver_ = false;
  int in_packet_size_ = kFallbackPacketSize;
  std::string pending_;  // received beyond what a read asked for
};

// libusb's hot-plug callback, with a thread that handles the context's
// events so that the callback comes while no transfer runs. libusb calls
// callbacks from inside event handling (this thread's, or a transfer's on
// another thread) holding its list of callbacks, which deregistering takes
// too: once deregistered, the callback is never called again.
class LibusbWatch final : public UsbWatch {
 public:
  LibusbWatch(std::shared_ptr<UsbContext> context, std::function<void()> on_change)
      : context_(std::move(context)), on_change_(std::move(on_change)) {
    const int rc = libusb_hotplug_register_callback(
        context_->get(),
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &LibusbWatch::changed, this, &handle_);
    if (rc != LIBUSB_SUCCESS) {
      throw UsbError("the USB hot-plug events cannot be watched: " + libusb_text(rc));
    }
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        // Bounded, so that the stop is seen within this long.
        timeval bound{0, 200'000};
        libusb_handle_events_timeout_completed(context_->get(), &bound, nullptr);
      }
    });
  }

  ~LibusbWatch() override {
    stopping_ = true;
    libusb_hotplug_deregister_callback(context_->get(), handle_);
    thread_.join();
  }

 private:
  static int LIBUSB_CALL changed(libusb_context*, libusb_device*, libusb_hotplug_event,
                                 void* self) {
    static_cast<LibusbWatch*>(self)->on_change_();
    return 0;  // stay registered
  }

  std::shared_ptr<UsbContext> context_;
  std::function<void()> on_change_;
  libusb_hotplug_callback_handle handle_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class LibusbBus final : public UsbBus {
 public:
  std::unique_ptr<UsbWatch> watch(std::function<void()> on_change) override {
    auto context = process_context();
    if (context->get() == nullptr || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
      return nullptr;
    }
    try {
      return std::make_unique<LibusbWatch>(std::move(context), std::move(on_change));
    } catch (const UsbError&) {
      return nullptr;
    }
  }

  bool is_present(std::uint16_t vendor, std::uint16_t product) override {
    const UsbDeviceId wanted{vendor, product};
    const auto ids = list_devices();
    return std::find(ids.begin(), ids.end(), wanted) != ids.end();
  }

  std::vector<UsbDeviceId> list_devices() override { return list_devices_or_failure().devices; }

  Listing list_devices_or_failure() override {
    const auto context = process_context();
    if (context->get() == nullptr) {
      return {{}, "USB is not available on this system: " + libusb_text(context->init_error())};
    }
    const DeviceList list(context->get());
    if (list.error() != LIBUSB_SUCCESS) {
      return {{}, "the USB devices cannot be listed: " + libusb_text(list.error())};
    }
    Listing listing;
    listing.devices.reserve(list.devices().size());
    for (libusb_device* device : list.devices()) listing.devices.push_back(id_of(device));
    return listing;
  }

  std::unique_ptr<UsbPrinterDevice> open_printer(const UsbPrinterTarget& target) override {
    const UsbDeviceId wanted{target.vendor, target.product};
    const std::string name = to_string(wanted);
    auto context = process_context();
    if (context->get() == nullptr) {
      throw UsbError("USB device " + name + " not found: USB is not available on this system: " +
                         libusb_text(context->init_error()),
                     UsbFailure::not_found);
    }
    const DeviceList list(context->get());
    if (list.error() != LIBUSB_SUCCESS) {
      throw UsbError("USB device " + name + " not found: the USB devices cannot be listed: " +
                         libusb_text(list.error()),
                     UsbFailure::not_found);
    }
    const auto devices = list.devices();
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](libusb_device* device) { return id_of(device) == wanted; });
    if (found == devices.end()) {
      throw UsbError("USB device " + name + " not found", UsbFailure::not_found);
    }
    libusb_device_handle* raw = nullptr;
    const int rc = libusb_open(*found, &raw);
    if (rc != LIBUSB_SUCCESS) {
      throw UsbError("could not open USB device " + name + ": " + libusb_text(rc),
                     rc == LIBUSB_ERROR_NO_DEVICE ? UsbFailure::not_found : failure_of(rc));
    }
    auto device = std::make_unique<LibusbPrinterDevice>(std::move(context), UsbHandle(raw), target);
    device->claim();
    return device;
  }
};

}  // namespace

UsbBus& system_usb_bus() {
  static LibusbBus bus;
  return bus;
}

}  // namespace tillport::platform
