// The fresh file beside the target, renamed over it with MoveFileExW,
// which replaces the target in one step on the same volume. The fresh file
// is created with the private access list of platform/private_file.h, which
// the rename keeps.
#include <windows.h>

#include <random>
#include <string>
#include <utility>

#include "platform/private_file_win32.h"
#include "platform/replacing_file.h"
#include "platform/win32_text.h"

namespace tillport::platform {

ReplacingFile::ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
  const std::filesystem::path folder =
      target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  win32::PrivateSecurity security(win32::PrivateSecurity::Kind::file);
  std::random_device random;
  // CREATE_NEW refuses a name that exists, so a clash only costs a retry.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        folder / (target_.filename().wstring() + L"." + std::to_wstring(random()) + L".tmp");
    win32::Handle file(::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      path_ = candidate;
      return;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      throw Error("could not create a file in " + folder.string() + ": " + win32::error_text(err));
    }
  }
  throw Error("could not create a file in " + folder.string() + ": every name tried exists");
}

void ReplacingFile::commit() {
  if (path_.empty()) throw Error("no fresh file to rename to " + target_.string());
  if (!::MoveFileExW(path_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    throw Error("could not rename " + path_.string() + " to " + target_.string() + ": " +
                win32::error_text(err));
  }
  path_.clear();
}

void ReplacingFile::discard() noexcept {
  if (path_.empty()) return;
  ::DeleteFileW(path_.c_str());
  path_.clear();
}

}  // namespace tillport::platform
