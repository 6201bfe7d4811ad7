// Where the running program and the system's configuration live on Windows.
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "core/config.h"

namespace tillport {

std::filesystem::path executable_dir() {
  std::wstring name(MAX_PATH, L'\0');
  // A path longer than the buffer is cut and reported by a full buffer.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) {
      throw Error("Cannot find the running program (GetModuleFileNameW): error " +
                  std::to_string(::GetLastError()));
    }
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  std::error_code ec;
  // The folder may be reached through a junction; the data folders are
  // beside the real one.
  std::filesystem::path exe = std::filesystem::canonical(std::filesystem::path(name), ec);
  return (ec ? std::filesystem::path(name) : exe).parent_path();
}

std::filesystem::path preview_font_dir() { return executable_dir() / L"fonts"; }

std::filesystem::path system_config_file() {
  PWSTR folder = nullptr;
  std::filesystem::path base;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK) {
    base = folder;
  } else {
    base = L"C:\\ProgramData";
  }
  ::CoTaskMemFree(folder);
  return base / L"Tillport" / L"config.ini";
}

}  // namespace tillport
