#include "opcua/status_codes.h"

#include <cstdio>

namespace tillport::opcua {

namespace detail {
// Generated at build time from status_codes.csv.
extern const StatusCodeEntry kStatusCodeTable[];
extern const std::size_t kStatusCodeCount;
}  // namespace detail

std::span<const StatusCodeEntry> status_code_table() {
  return {detail::kStatusCodeTable, detail::kStatusCodeCount};
}

const StatusCodeEntry* find_status_code(StatusCode code) {
  // The table names a few codes with their flag bits set; the rest by the
  // code alone.
  for (const StatusCodeEntry& entry : status_code_table()) {
    if (entry.code == code) return &entry;
  }
  StatusCode key = code & 0xFFFF0000u;
  for (const StatusCodeEntry& entry : status_code_table()) {
    if (entry.code == key) return &entry;
  }
  return nullptr;
}

std::string describe_status(StatusCode code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const StatusCodeEntry* entry = find_status_code(code);
  if (entry == nullptr) return std::string("status ") + hex;
  return std::string(entry->name) + " (" + hex + "): " + std::string(entry->description);
}

}  // namespace tillport::opcua
