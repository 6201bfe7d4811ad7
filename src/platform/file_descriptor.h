// FileDescriptor: the owner of one POSIX file descriptor.
//
// Move-only; the destructor closes the descriptor it holds. A
// default-constructed or moved-from owner holds nothing (get() == -1).
// Errors of close() are not reported: by the time an owner is dropped there
// is nobody left to tell, and on Linux the descriptor is released whatever
// close() returns, so it is never retried.
//
// Thread rule: like an int, an owner may be read from several threads but
// must not be reset or moved while another thread uses it.
#pragma once

#include <unistd.h>

#include <utility>

namespace tillport::platform {

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  // Takes ownership of fd; -1 means "none".
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // The descriptor, still owned by this object; -1 when empty.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing; the caller now owns the result.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes ownership of fd.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace tillport::platform
