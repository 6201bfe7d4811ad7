// MTP on libmtp. The library keeps process-wide state (its type tables,
// the USB context it opens devices through) that it does not guard, so
// every call into it is made under one lock.
#include <libmtp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The local file a download writes, taking at most `limit` bytes: the
// library hands the data over chunk by chunk, and the chunk that would pass
// the bound cancels the transfer, so a device that sends more than it
// claims cannot fill the disk.
class BoundedSink {
 public:
  BoundedSink(const std::filesystem::path& path, std::uint64_t limit)
      : path_(path), limit_(limit) {}
  ~BoundedSink() {
    if (file_ != nullptr) std::fclose(file_);
  }
  BoundedSink(const BoundedSink&) = delete;
  BoundedSink& operator=(const BoundedSink&) = delete;

  bool open() {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) error_ = errno;
    return file_ != nullptr;
  }
  // Flushes and closes; false (with error()) when the last bytes could not
  // be written.
  bool close() {
    const int rc = std::fclose(std::exchange(file_, nullptr));
    if (rc != 0) error_ = errno;
    return rc == 0;
  }

  // The library's data handler (MTPDataPutFunc).
  static std::uint16_t put(void*, void* priv, std::uint32_t length, unsigned char* data,
                           std::uint32_t* taken) {
    auto& sink = *static_cast<BoundedSink*>(priv);
    *taken = 0;
    if (length > sink.limit_ - sink.written_) {
      sink.too_large_ = true;
      return LIBMTP_HANDLER_RETURN_CANCEL;
    }
    if (std::fwrite(data, 1, length, sink.file_) != length) {
      sink.error_ = errno != 0 ? errno : EIO;
      return LIBMTP_HANDLER_RETURN_ERROR;
    }
    sink.written_ += length;
    *taken = length;
    return LIBMTP_HANDLER_RETURN_OK;
  }

  bool too_large() const { return too_large_; }
  int error() const { return error_; }

 private:
  const std::filesystem::path path_;
  const std::uint64_t limit_;
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
  bool too_large_ = false;
  int error_ = 0;
};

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

  void download(std::uint32_t item_id, const std::filesystem::path& path,
                std::uint64_t max_bytes) override {
    MutexLock lock(libmtp_mutex);
    LIBMTP_mtpdevice_t* device = open_device();
    const std::string what =
        "could not copy file " + std::to_string(item_id) + " of " + name_ + " to " + path.string();
    BoundedSink sink(path, max_bytes);
    if (!sink.open()) throw MtpError(what + ": " + std::strerror(sink.error()));
    LIBMTP_Clear_Errorstack(device);
    const int rc =
        LIBMTP_Get_File_To_Handler(device, item_id, &BoundedSink::put, &sink, nullptr, nullptr);
    const std::string reason = take_error_stack(device);
    if (sink.too_large()) {
      throw MtpError("file " + std::to_string(item_id) + " of " + name_ + " is larger than " +
                     std::to_string(max_bytes) + " bytes");
    }
    if (sink.error() != 0) throw MtpError(what + ": " + std::strerror(sink.error()));
    if (rc != 0) throw MtpError(with_reason(what, reason));
    if (!sink.close()) throw MtpError(what + ": " + std::strerror(sink.error()));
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
