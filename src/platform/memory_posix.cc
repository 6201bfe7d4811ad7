#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "platform/memory.h"

namespace tillport::platform {

std::size_t resident_bytes() noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      std::sscanf(line + 6, "%zu", &kib);
      break;
    }
  }
  std::fclose(status);
  return kib * 1024;
}

void tune_allocator(unsigned arenas, std::size_t mapped_from) noexcept {
  if (arenas != 0) mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  if (mapped_from != 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from));
}

void release_free_memory() noexcept { malloc_trim(0); }

}  // namespace tillport::platform
