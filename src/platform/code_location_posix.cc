#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "platform/code_location.h"

namespace tillport::platform {

std::string code_location(const void* address) noexcept {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase == nullptr) {
    return {};
  }
  // A return address points after its call: one byte back names the call's
  // own line, as debuggers do.
  const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                      reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
  char hex[2 + 2 * sizeof offset + 1];
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(offset));
  try {
    return std::string(info.dli_fname) + "+" + hex;
  } catch (...) {
    return {};
  }
}

}  // namespace tillport::platform
