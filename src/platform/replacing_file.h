// ReplacingFile: the new content of a file, written under a fresh name of
// its own beside the file, then renamed over the real name in one step, so
// that the real name holds the old file or the new one, whole, and never
// half of one. Write to path() (by name: whoever writes opens it), then
// commit(); dropped without commit(), the fresh file is removed and the
// real one is as it was.
//
// The fresh name is ".<name>.XXXXXX" in the target's folder, with a random
// suffix, created exclusively and readable by its owner only from its first
// moment (platform/private_file.h: mode 0600; on Windows the private access
// list): it never takes over an existing file, nor follows a link someone
// put in its way. commit() keeps that, so the committed file is private too. Being in
// the same folder, the rename never crosses file systems.
//
// Thread rule: like a file name, one owner at a time. Move-only.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tillport::platform {

class ReplacingFile {
 public:
  // Creates the empty fresh file beside `target`. Throws Error naming the
  // folder and the system's text for the failure (a folder that does not
  // exist, no permission, a full disk).
  explicit ReplacingFile(std::filesystem::path target);
  ~ReplacingFile();

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // The fresh file to write; empty once committed or moved from.
  const std::filesystem::path& path() const { return path_; }
  // The real name.
  const std::filesystem::path& target() const { return target_; }

  // Renames the fresh file to the target, replacing whatever is there (a
  // link at the target is replaced, not followed). Throws Error naming both
  // paths on failure; the fresh file is then removed when this object goes.
  void commit();

 private:
  // Removes the fresh file, if any. Never throws.
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path path_;
};

}  // namespace tillport::platform
