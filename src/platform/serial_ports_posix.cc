// Serial port enumeration from sysfs.
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/serial_sysfs.h"

namespace tillport::platform {
namespace {

namespace fs = std::filesystem;

// The trimmed contents of a sysfs attribute, or nothing if it cannot be read.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(text::trim(contents.view()));
}

// The product string of the nearest USB device at or above `device_dir`
// (a USB device is the directory with an `idVendor`); nothing when the
// terminal is not on USB or the device has no product string.
std::optional<std::string> usb_product(const fs::path& device_dir, const fs::path& root) {
  std::error_code ec;
  for (fs::path dir = device_dir; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "idVendor", ec)) {
      auto product = read_attribute(dir / "product");
      if (product && product->empty()) product.reset();
      return product;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<PortInfo> list_serial_ports(const fs::path& sysfs_root) {
  std::vector<PortInfo> ports;
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs_root, ec);
  if (ec) return ports;
  fs::directory_iterator it(root / "class" / "tty", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path tty_dir = it->path();
    const std::string name = tty_dir.filename().string();
    std::error_code link_ec;
    const fs::path device_dir = fs::canonical(tty_dir / "device", link_ec);
    if (link_ec) continue;
    if (read_attribute(tty_dir / "type") == "0") continue;

    std::string device_name = name;
    std::replace(device_name.begin(), device_name.end(), '!', '/');
    ports.push_back({"/dev/" + device_name, usb_product(device_dir, root).value_or(name)});
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return ports;
}

}  // namespace tillport::platform
