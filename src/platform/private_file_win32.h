// The Windows side of platform/private_file.h: the private security
// descriptor, for the *_windows.cc files that create a file private from
// its first moment (CreateFileW's SECURITY_ATTRIBUTES) rather than making
// it private after; and the judgement of a descriptor, apart from any file.
//
// Threads: one object, one thread. Failures: Error with the system's text
// (the process's user cannot be read).
#pragma once

#include <windows.h>

#include <optional>
#include <vector>

#include "base/file_privacy.h"

namespace tillport::platform::win32 {

// Who besides the descriptor's owner, the process's user, SYSTEM and
// Administrators may read what it guards (rules in platform/private_file.h).
std::optional<FilePrivacy::Sharing> sharing_of(PSECURITY_DESCRIPTOR descriptor);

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
  // For SetFileSecurityW.
  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tillport::platform::win32
