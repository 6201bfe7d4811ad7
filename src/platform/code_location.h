// Where a code address lies: the file of code (program or shared library)
// that holds it and the address's offset in that file, the two that
// `addr2line -f -C -e FILE OFFSET` takes. The service names it as the
// trace's FrameLocator (base/error.h) at start-up.
//
// Threads: any thread, any number at once. Reads only what the system's
// loader already keeps (dladdr on POSIX hosts, the module list on Windows):
// nothing is loaded, cached or kept.
#pragma once

#include <string>

namespace tillport::platform {

// "FILE+0xOFFSET", or "" when no loaded file holds `address`. Never throws.
std::string code_location(const void* address) noexcept;

}  // namespace tillport::platform
