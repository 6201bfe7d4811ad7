// What the running service costs the host, for the metrics page.
//
// Threads: any, at once; it keeps no state. Never throws: a figure the
// system does not give is 0.
#pragma once

#include <cstdint>

namespace tillport::platform {

struct ProcessStats {
  double start_time = 0;             // seconds since the epoch
  std::uint64_t resident_bytes = 0;  // memory in use (resident set)
  std::uint64_t open_descriptors = 0;
  std::uint64_t threads = 0;
};

ProcessStats process_stats();

}  // namespace tillport::platform
