#include <limits>

#include "core/descriptor_limit.h"

namespace tillport {

// Windows sets no per-process limit on sockets that a program could raise.
std::uint64_t raise_descriptor_limit() { return std::numeric_limits<std::uint64_t>::max(); }

}  // namespace tillport
