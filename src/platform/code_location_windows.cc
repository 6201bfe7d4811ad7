/*
 * Asks the Windows loader which module covers an address and returns that module's path with the
 * offset, or an empty string when a step fails.
 */
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/code_location.h"

namespace tillport::platform {

std::string code_location(const void* address) noexcept {
  HMODULE module = nullptr;
  // The reference count stays unchanged, so there is no handle to free. The handle doubles as the
  // module's base address below.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    return {};
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  // A truncated path reports the full buffer size.
  if (length == 0 || length >= sizeof path) return {};
  // A return address points after its call: one byte back names the call.
  const auto offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module) - 1;
  char hex[2 + 2 * sizeof offset + 1];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(offset));
  try {
    return std::string(path, length) + "+" + hex;
  } catch (...) {
    return {};
  }
}

}  // namespace tillport::platform
