#include "fake_usb.h"

#include <algorithm>
#include <utility>

namespace tillport::test {

using platform::UsbDeviceId;
using platform::UsbError;
using platform::UsbFailure;

// A handle on a FakeUsbPrinter, as open_printer() hands it out.
class FakeUsbPrinterDevice final : public platform::UsbPrinterDevice {
 public:
  // Called with the bus's lock held.
  explicit FakeUsbPrinterDevice(std::shared_ptr<FakeUsbPrinter> printer)
      : printer_(std::move(printer)),
        name_(platform::to_string(printer_->id_)),
        plugged_at_(printer_->plugged_at_) {}
  ~FakeUsbPrinterDevice() override { close(); }

  void write(std::string_view bytes, std::chrono::milliseconds stall_timeout) override {
    const std::lock_guard lock(printer_->state_->mutex);
    check_usable_locked();
    printer_->last_stall_timeout_ = stall_timeout;
    if (auto failure = std::exchange(printer_->write_failure_, std::nullopt)) {
      throw UsbError(failure->message, failure->failure);
    }
    if (bytes.empty()) return;
    if (printer_->stalled_) {
      throw UsbError("write to USB device " + name_ + " timed out: 0 of " +
                         std::to_string(bytes.size()) +
                         " bytes written, then the printer took nothing for " +
                         std::to_string(stall_timeout.count()) + " ms",
                     UsbFailure::timed_out);
    }
    if (printer_->partial_failure_) {
      std::size_t& left = *printer_->accept_before_failure_;
      if (bytes.size() > left) {
        printer_->written_.append(bytes.substr(0, left));
        const std::size_t taken = left;
        printer_->accept_before_failure_.reset();
        const FakeUsbPrinter::Failure failure =
            *std::exchange(printer_->partial_failure_, std::nullopt);
        throw UsbError(failure.message + " (" + std::to_string(taken) + " of " +
                           std::to_string(bytes.size()) + " bytes written)",
                       failure.failure);
      }
      left -= bytes.size();
    }
    printer_->written_.append(bytes);
  }

  std::string read(std::size_t max, std::chrono::milliseconds timeout) override {
    const std::lock_guard lock(printer_->state_->mutex);
    check_usable_locked();
    if (max == 0) return {};
    printer_->last_read_timeout_ = timeout;
    if (auto failure = std::exchange(printer_->read_failure_, std::nullopt)) {
      throw UsbError(failure->message, failure->failure);
    }
    auto& answers = printer_->answers_;
    if (answers.empty()) return {};
    if (!answers.front()) {
      answers.pop_front();
      return {};
    }
    std::string& answer = *answers.front();
    std::string out = answer.substr(0, max);
    answer.erase(0, out.size());
    if (answer.empty()) answers.pop_front();
    return out;
  }

  bool is_open() const override { return open_; }

  void close() noexcept override {
    if (!open_) return;
    open_ = false;
    const std::lock_guard lock(printer_->state_->mutex);
    --printer_->open_handles_;
    ++printer_->close_count_;
  }

 private:
  void check_usable_locked() const {
    if (!open_) throw UsbError("USB device " + name_ + " is not open", UsbFailure::not_open);
    // A printer plugged back is a new device to the bus: a handle from
    // before it went stays dead.
    if (!printer_->present_ || printer_->plugged_at_ != plugged_at_) {
      throw UsbError(
          "USB device " + name_ + " is gone (unplugged or switched off): LIBUSB_ERROR_NO_DEVICE",
          UsbFailure::gone);
    }
  }

  std::shared_ptr<FakeUsbPrinter> printer_;
  std::string name_;
  const std::uint64_t plugged_at_;  // the plugging this handle was opened on
  bool open_ = true;                // used by one thread at a time, like a real device
};

// FakeUsbPrinter

std::string FakeUsbPrinter::written() const {
  const std::lock_guard lock(state_->mutex);
  return written_;
}

void FakeUsbPrinter::clear_written() {
  const std::lock_guard lock(state_->mutex);
  written_.clear();
}

void FakeUsbPrinter::queue_answer(std::string bytes) {
  const std::lock_guard lock(state_->mutex);
  answers_.emplace_back(std::move(bytes));
}

void FakeUsbPrinter::queue_timeout() {
  const std::lock_guard lock(state_->mutex);
  answers_.emplace_back(std::nullopt);
}

std::size_t FakeUsbPrinter::pending_reads() const {
  const std::lock_guard lock(state_->mutex);
  return answers_.size();
}

void FakeUsbPrinter::fail_after(std::size_t bytes, std::string message, UsbFailure failure) {
  const std::lock_guard lock(state_->mutex);
  accept_before_failure_ = bytes;
  partial_failure_ = Failure{std::move(message), failure};
}

void FakeUsbPrinter::fail_next_write(std::string message, UsbFailure failure) {
  const std::lock_guard lock(state_->mutex);
  write_failure_ = Failure{std::move(message), failure};
}

void FakeUsbPrinter::fail_next_read(std::string message, UsbFailure failure) {
  const std::lock_guard lock(state_->mutex);
  read_failure_ = Failure{std::move(message), failure};
}

void FakeUsbPrinter::set_stalled(bool stalled) {
  const std::lock_guard lock(state_->mutex);
  stalled_ = stalled;
}

void FakeUsbPrinter::unplug() {
  {
    const std::lock_guard lock(state_->mutex);
    present_ = false;
  }
  state_->tell_watches();
}

void FakeUsbPrinter::plug() {
  {
    const std::lock_guard lock(state_->mutex);
    if (present_) return;
    present_ = true;
    // A device plugged back is enumerated after the ones already there.
    plugged_at_ = state_->next_plug++;
  }
  state_->tell_watches();
}

void detail::FakeUsbState::tell_watches() const {
  std::vector<std::function<void()>> callbacks;
  {
    const std::lock_guard lock(mutex);
    for (const auto& [id, callback] : watches) callbacks.push_back(callback);
  }
  for (const auto& callback : callbacks) callback();
}

UsbDeviceId FakeUsbPrinter::id() const { return id_; }

int FakeUsbPrinter::open_count() const {
  const std::lock_guard lock(state_->mutex);
  return open_count_;
}

int FakeUsbPrinter::close_count() const {
  const std::lock_guard lock(state_->mutex);
  return close_count_;
}

bool FakeUsbPrinter::is_open() const {
  const std::lock_guard lock(state_->mutex);
  return open_handles_ > 0;
}

std::optional<std::chrono::milliseconds> FakeUsbPrinter::last_stall_timeout() const {
  const std::lock_guard lock(state_->mutex);
  return last_stall_timeout_;
}

std::optional<std::chrono::milliseconds> FakeUsbPrinter::last_read_timeout() const {
  const std::lock_guard lock(state_->mutex);
  return last_read_timeout_;
}

// FakeUsbBus

FakeUsbBus::FakeUsbBus() : state_(std::make_shared<detail::FakeUsbState>()) {}

FakeUsbPrinter& FakeUsbBus::add_device(std::uint16_t vendor, std::uint16_t product) {
  std::shared_ptr<FakeUsbPrinter> printer;
  {
    const std::lock_guard lock(state_->mutex);
    printer = std::make_shared<FakeUsbPrinter>(FakeUsbPrinter::Key{}, state_,
                                               UsbDeviceId{vendor, product});
    printers_.push_back(printer);
  }
  state_->tell_watches();
  return *printer;
}

void FakeUsbBus::set_hotplug(bool hotplug) {
  const std::lock_guard lock(state_->mutex);
  state_->hotplug = hotplug;
}

std::size_t FakeUsbBus::watch_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->watches.size();
}

std::unique_ptr<platform::UsbWatch> FakeUsbBus::watch(std::function<void()> on_change) {
  class Watch final : public platform::UsbWatch {
   public:
    Watch(std::shared_ptr<detail::FakeUsbState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    ~Watch() override {
      const std::lock_guard lock(state_->mutex);
      std::erase_if(state_->watches, [&](const auto& entry) { return entry.first == id_; });
    }

   private:
    std::shared_ptr<detail::FakeUsbState> state_;
    std::uint64_t id_;
  };
  const std::lock_guard lock(state_->mutex);
  if (!state_->hotplug) return nullptr;
  const std::uint64_t id = state_->next_watch++;
  state_->watches.emplace_back(id, std::move(on_change));
  return std::make_unique<Watch>(state_, id);
}

FakeUsbPrinter* FakeUsbBus::printer(std::uint16_t vendor, std::uint16_t product) {
  const std::lock_guard lock(state_->mutex);
  return find_locked({vendor, product}).get();
}

void FakeUsbBus::fail_next_open(std::string message, UsbFailure failure) {
  const std::lock_guard lock(state_->mutex);
  open_failure_ = FakeUsbPrinter::Failure{std::move(message), failure};
}

std::vector<platform::UsbPrinterTarget> FakeUsbBus::opened_targets() const {
  const std::lock_guard lock(state_->mutex);
  return opened_targets_;
}

std::vector<UsbDeviceId> FakeUsbBus::presence_queries() const {
  const std::lock_guard lock(state_->mutex);
  return presence_queries_;
}

bool FakeUsbBus::is_present(std::uint16_t vendor, std::uint16_t product) {
  const std::lock_guard lock(state_->mutex);
  presence_queries_.push_back({vendor, product});
  if (!listing_failure_.empty()) return false;
  return find_locked({vendor, product}) != nullptr;
}

std::vector<UsbDeviceId> FakeUsbBus::list_devices() { return list_devices_or_failure().devices; }

platform::UsbBus::Listing FakeUsbBus::list_devices_or_failure() {
  const std::lock_guard lock(state_->mutex);
  Listing listing;
  if (!listing_failure_.empty()) {
    listing.failure = listing_failure_;
    return listing;
  }
  for (const auto& printer : present_locked()) listing.devices.push_back(printer->id_);
  return listing;
}

void FakeUsbBus::fail_listing(std::string reason) {
  const std::lock_guard lock(state_->mutex);
  listing_failure_ = std::move(reason);
}

std::unique_ptr<platform::UsbPrinterDevice> FakeUsbBus::open_printer(
    const platform::UsbPrinterTarget& target) {
  const std::lock_guard lock(state_->mutex);
  opened_targets_.push_back(target);
  if (auto failure = std::exchange(open_failure_, std::nullopt)) {
    throw UsbError(failure->message, failure->failure);
  }
  const UsbDeviceId id{target.vendor, target.product};
  auto printer = find_locked(id);
  if (!printer) {
    throw UsbError("USB device " + platform::to_string(id) + " not found", UsbFailure::not_found);
  }
  ++printer->open_count_;
  ++printer->open_handles_;
  return std::make_unique<FakeUsbPrinterDevice>(std::move(printer));
}

std::vector<std::shared_ptr<FakeUsbPrinter>> FakeUsbBus::present_locked() const {
  std::vector<std::shared_ptr<FakeUsbPrinter>> present;
  for (const auto& printer : printers_) {
    if (printer->present_) present.push_back(printer);
  }
  std::sort(present.begin(), present.end(),
            [](const auto& a, const auto& b) { return a->plugged_at_ < b->plugged_at_; });
  return present;
}

std::shared_ptr<FakeUsbPrinter> FakeUsbBus::find_locked(UsbDeviceId id) const {
  for (const auto& printer : present_locked()) {
    if (printer->id_ == id) return printer;
  }
  return nullptr;
}

}  // namespace tillport::test
