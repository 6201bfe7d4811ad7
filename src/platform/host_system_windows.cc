// Host information on Windows. GetVersionEx answers with the version the
// program's manifest claims to know, so the kernel's own RtlGetVersion is
// asked instead.
#include <windows.h>

#include <string>

#include "platform/host_system.h"
#include "platform/win32_text.h"

namespace tillport::platform {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

std::string machine_name(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

}  // namespace

HostSystem host_system() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get_version = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                            ::GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr || get_version(&info) != 0) {
    throw Error("The host does not tell its system: RtlGetVersion is not available");
  }
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  const std::string major = std::to_string(info.dwMajorVersion);
  return {
      "Windows", major,
      major + "." + std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber),
      machine_name(system.wProcessorArchitecture)};
}

// The DNS host name, which a certificate names; the NetBIOS name is its
// short upper-case form.
std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return win32::narrow(std::wstring_view(name, size));
}

}  // namespace tillport::platform
