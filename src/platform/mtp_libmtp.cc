// MTP on libmtp. The library keeps process-wide state (its type tables,
// the USB context it opens devices through) that it does not guard, so
// every call into it is made under one lock.
#include <libmtp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/thread_annotations.h"
#include "platform/mtp.h"

namespace tillport::platform {
namespace {

// Guards every call into libmtp: its global tables and every open
// device's session.
Mutex libmtp_mutex;

std::string search_error_text(LIBMTP_error_number_t rc) {
  switch (rc) {
    case LIBMTP_ERROR_NONE:
      return "no error";
    case LIBMTP_ERROR_GENERAL:
      return "general failure";
    case LIBMTP_ERROR_PTP_LAYER:
      return "failure of the PTP protocol layer";
    case LIBMTP_ERROR_USB_LAYER:
      return "failure of the USB layer (is USB access permitted?)";
    case LIBMTP_ERROR_MEMORY_ALLOCATION:
      return "out of memory";
    case LIBMTP_ERROR_NO_DEVICE_ATTACHED:
      return "no device attached";
    case LIBMTP_ERROR_STORAGE_FULL:
      return "storage full";
    case LIBMTP_ERROR_CONNECTING:
      return "could not connect";
    case LIBMTP_ERROR_CANCELLED:
      return "cancelled";
  }
  return "error " + std::to_string(static_cast<int>(rc));
}

// "vendor product (04e8:6860)".
std::string device_name(const LIBMTP_raw_device_t& raw) {
  const LIBMTP_device_entry_t& entry = raw.device_entry;
  char id[16];
  std::snprintf(id, sizeof id, "%04x:%04x", static_cast<unsigned>(entry.vendor_id),
                static_cast<unsigned>(entry.product_id));
  std::string name;
  if (entry.vendor != nullptr) name += entry.vendor;
  if (entry.product != nullptr) {
    if (!name.empty()) name += ' ';
    name += entry.product;
  }
  return name.empty() ? std::string(id) : name + " (" + id + ")";
}

// The texts the library has stacked on the device since it was last
// cleared, joined by "; ", and the stack cleared.
std::string take_error_stack(LIBMTP_mtpdevice_t* device) TILLPORT_REQUIRES(libmtp_mutex) {
  std::string out;
  for (LIBMTP_error_t* e = LIBMTP_Get_Errorstack(device); e != nullptr; e = e->next) {
    if (e->error_text == nullptr) continue;
    const std::string_view line = text::trim(e->error_text);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  LIBMTP_Clear_Errorstack(device);
  return out;
}

std::string with_reason(std::string what, const std::string& reason) {
  return reason.empty() ? what + ": the device refused" : what + ": " + reason;
}

class LibmtpDevice final : public MtpDevice {
 public:
  LibmtpDevice(LIBMTP_mtpdevice_t* device, std::string name)
      : device_(device), name_(std::move(name)) {}
  ~LibmtpDevice() override { release(); }

  std::vector<MtpFile> list_files() override {
    MutexLock lock(libmtp_mutex);
    LIBMTP_mtpdevice_t* device = open_device();
    LIBMTP_Clear_Errorstack(device);
    LIBMTP_file_t* files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    std::vector<MtpFile> out;
    while (files != nullptr) {
      LIBMTP_file_t* next = files->next;
      out.push_back({files->item_id, files->filename != nullptr ? files->filename : ""});
      LIBMTP_destroy_file_t(files);
      files = next;
    }
    // The library answers "no files" and "could not list" alike; only its
    // error stack tells them apart.
    if (out.empty()) {
      const std::string reason = take_error_stack(device);
      if (!reason.empty()) throw MtpError("could not list the files of " + name_ + ": " + reason);
    }
    return out;
  }

  void download(std::uint32_t item_id, const std::filesystem::path& path) override {
    MutexLock lock(libmtp_mutex);
    LIBMTP_mtpdevice_t* device = open_device();
    LIBMTP_Clear_Errorstack(device);
    if (LIBMTP_Get_File_To_File(device, item_id, path.c_str(), nullptr, nullptr) != 0) {
      throw MtpError(with_reason("could not copy file " + std::to_string(item_id) + " of " + name_ +
                                     " to " + path.string(),
                                 take_error_stack(device)));
    }
  }

  void remove(std::uint32_t item_id) override {
    MutexLock lock(libmtp_mutex);
    LIBMTP_mtpdevice_t* device = open_device();
    LIBMTP_Clear_Errorstack(device);
    if (LIBMTP_Delete_Object(device, item_id) != 0) {
      throw MtpError(
          with_reason("could not delete file " + std::to_string(item_id) + " on " + name_,
                      take_error_stack(device)));
    }
  }

  void release() noexcept override {
    MutexLock lock(libmtp_mutex);
    if (device_ == nullptr) return;
    LIBMTP_Release_Device(std::exchange(device_, nullptr));
  }

 private:
  LIBMTP_mtpdevice_t* open_device() const TILLPORT_REQUIRES(libmtp_mutex) {
    if (device_ == nullptr) throw MtpError("the MTP device " + name_ + " has been released");
    return device_;
  }

  LIBMTP_mtpdevice_t* device_ TILLPORT_GUARDED_BY(libmtp_mutex);
  const std::string name_;
};

class LibmtpFacility final : public Mtp {
 public:
  std::unique_ptr<MtpDevice> open_first_device() override {
    MutexLock lock(libmtp_mutex);
    LIBMTP_Init();
    // What LIBMTP_Get_First_Device does, step by step, so that a failure
    // can say which step failed instead of looking like "no device".
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    const LIBMTP_error_number_t rc = LIBMTP_Detect_Raw_Devices(&raw, &count);
    const std::unique_ptr<LIBMTP_raw_device_t, decltype(&std::free)> owned(raw, &std::free);
    if (rc == LIBMTP_ERROR_NO_DEVICE_ATTACHED) return nullptr;
    if (rc != LIBMTP_ERROR_NONE) {
      throw MtpError("could not search for MTP devices: " + search_error_text(rc));
    }
    if (raw == nullptr || count <= 0) return nullptr;
    const std::string name = device_name(raw[0]);
    LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device(&raw[0]);
    if (device == nullptr) {
      throw MtpError("could not open the MTP device " + name +
                     " (no permission, or in use by another program)");
    }
    return std::make_unique<LibmtpDevice>(device, name);
  }
};

}  // namespace

Mtp& system_mtp() {
  static LibmtpFacility facility;
  return facility;
}

}  // namespace tillport::platform
