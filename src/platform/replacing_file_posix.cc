#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/replacing_file.h"

namespace tillport::platform {

ReplacingFile::ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
  const std::filesystem::path folder =
      target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw Error("could not create a file in " + folder.string() + ": " +
                std::system_category().message(err));
  }
  ::close(fd);
  path_ = std::move(pattern);
}

void ReplacingFile::commit() {
  if (path_.empty()) throw Error("no fresh file to rename to " + target_.string());
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    throw Error("could not rename " + path_.string() + " to " + target_.string() + ": " +
                std::system_category().message(err));
  }
  path_.clear();
}

void ReplacingFile::discard() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tillport::platform
