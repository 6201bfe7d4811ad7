// Temporary files on POSIX: mkstemps in the folder the environment names.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "platform/temp_file.h"

namespace tillport::platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw Error(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

TempFile TempFile::create(std::string_view prefix, std::string_view suffix, OnClose on_close) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) throw Error("no temporary folder: " + ec.message());
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  pattern += suffix;
  // mkstemps creates the file with mode 0600 and O_EXCL.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail("cannot create a temporary file in", folder, errno);
  return TempFile(std::move(pattern), fd, on_close);
}

TempFile::~TempFile() { release(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, kClosed)),
      on_close_(other.on_close_) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    handle_ = std::exchange(other.handle_, kClosed);
    on_close_ = other.on_close_;
  }
  return *this;
}

void TempFile::write(std::string_view bytes) {
  if (handle_ == kClosed) throw Error("temporary file " + path_.string() + " is closed");
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TempFile::close() {
  if (handle_ == kClosed) return;
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  // Linux releases the descriptor whatever close() returns: never retried.
  if (::close(fd) != 0 && errno != EINTR) fail("cannot close", path_, errno);
}

void TempFile::release() noexcept {
  if (handle_ != kClosed) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
  if (!path_.empty() && on_close_ == OnClose::remove) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tillport::platform
