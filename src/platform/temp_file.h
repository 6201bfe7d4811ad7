// A new file in the system's temporary folder, for a document on its way
// to a printer.
//
//   TempFile file = TempFile::create("tillport-", ".pdf", TempFile::OnClose::remove);
//   file.write(bytes);
//   file.close();                      // the bytes are on disk for others to read
//   print(file.path());
//   // dropped: removed (OnClose::remove) or left for good (OnClose::keep)
//
// The folder is the system's own: TMPDIR (then TMP, TEMP) or /tmp on POSIX,
// GetTempPath on Windows. The name is the prefix, a part chosen to be
// unique, and the suffix; the file is created exclusively (a name already
// taken is never opened) and only its owner may read or write it (mode
// 0600 on POSIX, the private access list of platform/private_file.h on
// Windows).
//
// Writes go straight to the system (no buffer of ours): once write()
// returns, another process opening the path reads the bytes.
//
// Threads: one TempFile is used by one thread at a time; any number may
// exist at once.
//
// Failures throw tillport::Error naming the file and the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace tillport::platform {

class TempFile {
 public:
  enum class OnClose {
    remove,  // removed when the object is dropped, whatever happened
    keep,    // left in the folder for good (a program started on it reads it later)
  };

  // Creates the file, open for writing. Throws when the folder cannot be
  // written.
  static TempFile create(std::string_view prefix, std::string_view suffix, OnClose on_close);

  // Closes the file if open and, for OnClose::remove, removes it. Never
  // throws: a file that cannot be removed is left behind.
  ~TempFile();

  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }

  // Writes every byte at the end of the file. Throws when the system takes
  // fewer (a full disk) or the file is closed.
  void write(std::string_view bytes);

  // Closes the file for writing; its path stays valid (and the file in
  // place until the object is dropped). Throws when the system reports
  // that data did not reach the file. Closing again does nothing.
  void close();

 private:
  TempFile(std::filesystem::path path, std::intptr_t handle, OnClose on_close) noexcept
      : path_(std::move(path)), handle_(handle), on_close_(on_close) {}

  // Closes without reporting; removes for OnClose::remove; empties.
  void release() noexcept;

  static constexpr std::intptr_t kClosed = -1;

  std::filesystem::path path_;      // empty once moved from
  std::intptr_t handle_ = kClosed;  // the descriptor (POSIX) or HANDLE (Windows)
  OnClose on_close_ = OnClose::remove;
};

}  // namespace tillport::platform
