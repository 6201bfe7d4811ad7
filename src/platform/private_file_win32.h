// The private security descriptor of platform/private_file.h, for the
// *_windows.cc files that create a file private from its first moment
// (CreateFileW's SECURITY_ATTRIBUTES) rather than making it private after.
//
// Threads: one object, one thread. Failures: the constructor throws Error
// with the system's text (the process's user cannot be read).
#pragma once

#include <windows.h>

#include <vector>

namespace tillport::platform::win32 {

class PrivateSecurity {
 public:
  enum class Kind { file, folder };
  explicit PrivateSecurity(Kind kind);
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Full control for the process's user, SYSTEM and Administrators; for a
  // folder passed on to what is made in it.
  PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }
  // For CreateFileW / CreateDirectoryW: that list, protected from
  // inheritance. Valid while this object lives.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tillport::platform::win32
