// Temporary files on Windows: CreateFile with CREATE_NEW in the folder
// GetTempPath names, under a random name, so a name already taken is never
// opened, with the private access list of platform/private_file.h, so that
// the file is its owner's whatever the folder passes on.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "platform/private_file_win32.h"
#include "platform/temp_file.h"

namespace tillport::platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD error) {
  throw Error(what + " " + path.string() + ": error " + std::to_string(error) + ": " +
              std::system_category().message(static_cast<int>(error)));
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Twelve random letters and digits: enough that a clash is the rare case
// the retry loop covers.
std::wstring unique_part(std::mt19937_64& random) {
  static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kChars)) - 2);
  std::wstring part;
  for (int i = 0; i < 12; ++i) part += kChars[pick(random)];
  return part;
}

}  // namespace

TempFile TempFile::create(std::string_view prefix, std::string_view suffix, OnClose on_close) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) throw Error("no temporary folder: " + ec.message());
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                         GetCurrentProcessId());
  const std::filesystem::path head(prefix);
  const std::filesystem::path tail(suffix);
  win32::PrivateSecurity security(win32::PrivateSecurity::Kind::file);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = folder / (head.native() + unique_part(random) + tail.native());
    // Others may read the file while it is open (the program that prints
    // it), but not write it.
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return TempFile(std::move(path), reinterpret_cast<std::intptr_t>(handle), on_close);
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      fail("cannot create a temporary file in", folder, error);
    }
  }
  throw Error("cannot create a temporary file in " + folder.string() +
              ": every name tried was taken");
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
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) {
      fail("cannot write", path_, GetLastError());
    }
    if (written == 0) throw Error("cannot write " + path_.string() + ": nothing was taken");
    bytes.remove_prefix(written);
  }
}

void TempFile::close() {
  if (handle_ == kClosed) return;
  const HANDLE handle = handle_of(std::exchange(handle_, kClosed));
  if (!CloseHandle(handle)) fail("cannot close", path_, GetLastError());
}

void TempFile::release() noexcept {
  if (handle_ != kClosed) CloseHandle(handle_of(std::exchange(handle_, kClosed)));
  if (!path_.empty() && on_close_ == OnClose::remove) DeleteFileW(path_.c_str());
  path_.clear();
}

}  // namespace tillport::platform
