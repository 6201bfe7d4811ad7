// The process's memory as the system's allocator and kernel see it.
//
// Threads: any thread, any number at once. None of these throws.
#pragma once

#include <cstddef>

namespace tillport::platform {

// Resident memory of this process in bytes (VmRSS on Linux); 0 when the
// system does not say.
std::size_t resident_bytes() noexcept;

// Makes the allocator give memory back. `arenas` bounds its separate heaps:
// glibc gives each new thread a heap of its own, up to 8 per core, each of
// which keeps what it once held; 0 keeps the allocator's default. Blocks of
// `mapped_from` bytes or more are mapped on their own and returned to the
// system when freed (glibc otherwise raises this bound to the largest block
// freed, so that a large request's buffers then stay in the heap); 0 keeps
// the default. For start-up, before other threads start. Where the
// allocator has no such settings, nothing happens.
void tune_allocator(unsigned arenas, std::size_t mapped_from) noexcept;

// Hands the free memory the allocator holds back to the system (glibc's
// malloc_trim), as after a large request. Takes a few milliseconds with a
// heap of hundreds of megabytes; call it off the paths that answer
// requests.
void release_free_memory() noexcept;

}  // namespace tillport::platform
