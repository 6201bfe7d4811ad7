// What a ReplacingFile is on every system: who owns the fresh file. How it
// is made, renamed and removed is in replacing_file_posix.cc and
// replacing_file_windows.cc.
#include <utility>

#include "platform/replacing_file.h"

namespace tillport::platform {

ReplacingFile::~ReplacingFile() { discard(); }

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::exchange(other.path_, {})) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace tillport::platform
