// The process's memory as the system's allocator and kernel see it.
//
// Threads: any thread, any number at once. None of these throws.
#pragma once

#include <cstddef>

namespace tillport::platform {

// Resident memory of this process in bytes (VmRSS on Linux); 0 when the
// system does not say.
std::size_t resident_bytes() noexcept;

// Bounds the allocator's separate heaps ("arenas"): glibc gives each new
// thread a heap of its own, up to 8 per core, and a heap that once held a
// large request stays large. For start-up, before threads start; 0 keeps
// the allocator's default. Where the allocator has no such setting,
// nothing happens.
void limit_allocator_arenas(unsigned arenas) noexcept;

// Hands the free memory the allocator holds back to the system (glibc's
// malloc_trim), as after a large request. Takes a few milliseconds with a
// heap of hundreds of megabytes; call it off the paths that answer
// requests.
void release_free_memory() noexcept;

}  // namespace tillport::platform
