// How many files, sockets included, the process may have open at once.
#pragma once

#include <cstdint>

namespace tillport {

// Raises the process's soft limit on open descriptors to its hard limit
// (every connection the HTTP server holds is one descriptor), and returns
// the limit now in force. When the system refuses the change, or the limit
// cannot be read, returns what is known: the soft limit unchanged, or the
// largest value when there is no limit to tell. Call it from the main
// thread at start-up.
std::uint64_t raise_descriptor_limit();

}  // namespace tillport
