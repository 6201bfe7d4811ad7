// Where the running program lives, as Linux tells it.
#include <system_error>

#include "core/config.h"

namespace tillport {

std::filesystem::path executable_dir() {
  std::error_code ec;
  // The kernel's link already has every symbolic link resolved.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find the running program (/proc/self/exe): " + ec.message());
  return exe.parent_path();
}

std::filesystem::path system_config_file() { return "/etc/tillport/config.ini"; }

// Debian's fonts-dejavu-core.
std::filesystem::path preview_font_dir() { return "/usr/share/fonts/truetype/dejavu"; }

}  // namespace tillport
