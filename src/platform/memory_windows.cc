#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "platform/memory.h"

namespace tillport::platform {

std::size_t resident_bytes() noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// The Windows heap has no per-thread arenas, and maps large blocks itself.
void tune_allocator(unsigned, std::size_t) noexcept {}

void release_free_memory() noexcept { HeapCompact(GetProcessHeap(), 0); }

}  // namespace tillport::platform
