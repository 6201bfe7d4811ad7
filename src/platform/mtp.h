// MTP: the first media-transfer device attached (a signature pad, a phone),
// its files, and copying one of them to a local file.
//
// A device is opened for one piece of work and released at its end; while
// a handle is open, the device belongs to it: a second open of the same
// device, from this process or another, fails (MTP devices speak to one
// session at a time). Callers that may overlap take turns themselves.
//
// Files. list_files() gives every file of every storage and folder of the
// device as one flat list, in the order the device reports them; folders
// themselves are not listed, and two files of one name in different
// folders are two entries. An entry's item id is the handle download() and
// remove() take; it stays valid while the file exists.
//
// Time-outs. The calls wait as long as the device's USB transfers take;
// the USB stack bounds each transfer, and a device that stops answering
// fails the call instead of holding the caller for ever.
//
// Threads. An MtpDevice is used by one thread at a time (it holds no lock
// of its own; two threads on one handle is a bug of the caller). The Mtp
// facility may be used from any thread: the real one makes every library
// call under one process-wide lock, since libmtp keeps global state.
//
// Failures throw MtpError (a tillport::Error) whose message says what
// failed and, where the library gave one, its own text for the failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tillport::platform {

class MtpError : public Error {
 public:
  using Error::Error;
};

// One file as the device lists it.
struct MtpFile {
  std::uint32_t item_id = 0;
  std::string name;  // the bare file name, without its folder
  friend bool operator==(const MtpFile&, const MtpFile&) = default;
};

// An open device. Released by release() or by the destructor.
class MtpDevice {
 public:
  MtpDevice() = default;
  MtpDevice(const MtpDevice&) = delete;
  MtpDevice& operator=(const MtpDevice&) = delete;
  virtual ~MtpDevice() = default;

  // Every file on the device (see the file comment); empty when it holds
  // none. Throws MtpError when the device cannot be asked or has been
  // released.
  virtual std::vector<MtpFile> list_files() = 0;

  // Copies the file `item_id` to `path`, creating or replacing it, and
  // stops at `max_bytes`: a longer file throws MtpError "file <id> of
  // <device> is larger than <max_bytes> bytes" as soon as the bytes the
  // device sends pass the bound, whatever size the device claims. Throws
  // MtpError also when the file cannot be read from the device or written
  // locally (a folder that does not exist, no permission, a full disk).
  // After any failure, whatever was written to `path` stays there, so a
  // caller that must not leave half a file downloads to a name of its own
  // and renames it into place.
  virtual void download(std::uint32_t item_id, const std::filesystem::path& path,
                        std::uint64_t max_bytes) = 0;

  // Deletes the file `item_id` on the device. Throws MtpError when the
  // device refuses; the file is then still there.
  virtual void remove(std::uint32_t item_id) = 0;

  // Ends the session and frees the device for the next open. Releasing a
  // released device does nothing. Never throws.
  virtual void release() noexcept = 0;
};

// The MTP facility as plugins see it. Production code uses system_mtp();
// tests hand a fake.
class Mtp {
 public:
  virtual ~Mtp() = default;

  // Prepares the library (again: it is cheap, and safe to repeat) and
  // opens the first device found. Null when no device is attached. Throws
  // MtpError when the devices cannot be searched or the first one found
  // cannot be opened (no permission, already open elsewhere). The caller
  // owns the result.
  virtual std::unique_ptr<MtpDevice> open_first_device() = 0;
};

// The real facility of this system, on libmtp. Lives for the whole process.
Mtp& system_mtp();

}  // namespace tillport::platform
