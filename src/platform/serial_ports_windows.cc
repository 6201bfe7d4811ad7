// Port enumeration on Windows: the registry's SERIALCOMM map names the
// ports the drivers present now; SetupAPI gives each its friendly name.
#include <windows.h>
// After windows.h, which they need.
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/serial_win32.h"
#include "platform/win32_text.h"

namespace tillport::platform {

namespace {

class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() {
    if (key_ != nullptr && key_ != INVALID_HANDLE_VALUE) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY get() const { return key_; }
  bool valid() const { return key_ != nullptr && key_ != INVALID_HANDLE_VALUE; }

 private:
  HKEY key_;
};

std::wstring string_value(HKEY key, const wchar_t* name) {
  wchar_t data[256] = {};
  DWORD size = sizeof(data) - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return std::wstring(data, size / sizeof(wchar_t)).c_str();
}

// Friendly names by port name, from the devices of the Ports class.
std::map<std::wstring, std::wstring> friendly_names() {
  std::map<std::wstring, std::wstring> names;
  HDEVINFO devices = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
    RegistryKey key(
        ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.valid()) continue;
    const std::wstring port = string_value(key.get(), L"PortName");
    if (port.empty()) continue;
    wchar_t friendly[256] = {};
    DWORD type = 0;
    if (::SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, &type,
                                            reinterpret_cast<BYTE*>(friendly),
                                            sizeof(friendly) - sizeof(wchar_t), nullptr)) {
      names[port] = friendly;
    }
  }
  ::SetupDiDestroyDeviceInfoList(devices);
  return names;
}

// COM2 before COM10: by the number after the letters, then by the name.
bool port_order(const PortInfo& a, const PortInfo& b) {
  const auto number = [](const std::string& name) {
    const std::size_t digits = name.find_first_of("0123456789");
    return digits == std::string::npos ? 0L : std::strtol(name.c_str() + digits, nullptr, 10);
  };
  const long na = number(a.device);
  const long nb = number(b.device);
  return na != nb ? na < nb : a.device < b.device;
}

}  // namespace

std::vector<PortInfo> list_registry_serial_ports() {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &raw) !=
      ERROR_SUCCESS) {
    return {};
  }
  RegistryKey map(raw);
  std::vector<PortInfo> ports;
  std::map<std::wstring, std::wstring> friendly;
  bool asked = false;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_size = 256;
    wchar_t data[256] = {};
    DWORD data_size = sizeof(data) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG result = ::RegEnumValueW(map.get(), i, name, &name_size, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &data_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::wstring port = std::wstring(data, data_size / sizeof(wchar_t)).c_str();
    if (port.empty()) continue;
    if (!asked) {
      friendly = friendly_names();
      asked = true;
    }
    const auto found = friendly.find(port);
    ports.push_back(
        {win32::narrow(port), win32::narrow(found != friendly.end() ? found->second : port)});
  }
  std::sort(ports.begin(), ports.end(), port_order);
  return ports;
}

}  // namespace tillport::platform
