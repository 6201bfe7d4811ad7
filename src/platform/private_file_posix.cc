// Privacy by the mode bits: the owner's alone, none for group or others.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.h"
#include "platform/private_file.h"

namespace tillport::platform {
namespace {

std::string reason(int err) { return std::system_category().message(err); }

void change_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    // Saved first, since building the message may overwrite errno.
    const int err = errno;
    throw Error("cannot make " + path.string() + " private: " + reason(err));
  }
}

}  // namespace

std::optional<FilePrivacy::Sharing> shared_with(const std::filesystem::path& file) {
  struct stat st {};
  // stat follows a symbolic link, as chmod does, so the target's mode is judged.
  if (::stat(file.c_str(), &st) != 0) {
    const int err = errno;
    throw Error("cannot read " + file.string() + ": " + reason(err));
  }
  // The owner's bits are masked out: 0640 leaves 040 and counts as shared, 0600 leaves 0 and does
  // not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  return FilePrivacy::Sharing{"other users", "chmod 600"};
}

void make_private(const std::filesystem::path& file) { change_mode(file, S_IRUSR | S_IWUSR); }

// A folder also needs the execute bit, without which its owner could not enter it.
void make_private_folder(const std::filesystem::path& folder) { change_mode(folder, S_IRWXU); }

}  // namespace tillport::platform
