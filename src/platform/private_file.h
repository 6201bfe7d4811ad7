// Files only their owner may read, as this operating system decides who
// may read a file: the FilePrivacy (base/file_privacy.h) of the platform.
//
// POSIX: a file is shared when any group or other mode bit is set; made
// private with mode 0600 (a folder 0700).
//
// Windows: a file is shared when it has no access list (a NULL DACL lets
// everyone in), or when an allowing entry that applies to the file grants
// reading (or changing its access or owner, which leads to reading) to an
// account other than its owner, the user running the service, SYSTEM
// (S-1-5-18) and BUILTIN\Administrators (S-1-5-32-544), generic rights
// mapped as for files. Made private with a protected access list (nothing
// inherited from the folder) giving full control to the user running the
// service, SYSTEM and Administrators alone; a folder's entries are passed
// on to what is made in it.
//
// Threads: any. Failures: Error naming the file and the system's text.
#pragma once

#include <filesystem>
#include <optional>

#include "base/file_privacy.h"

namespace tillport::platform {

std::optional<FilePrivacy::Sharing> shared_with(const std::filesystem::path& file);
void make_private(const std::filesystem::path& file);
void make_private_folder(const std::filesystem::path& folder);

// The three above, for the libraries that take a FilePrivacy.
const FilePrivacy& file_privacy();

}  // namespace tillport::platform
