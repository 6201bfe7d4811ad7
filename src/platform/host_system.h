// What the host says about itself: the operating system's name, release and
// version and the machine's architecture (uname on POSIX hosts).
//
// Threads: any thread, any number at once. Failures throw Error.
#pragma once

#include <string>

#include "base/error.h"

namespace tillport::platform {

struct HostSystem {
  std::string system;   // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string version;  // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
  std::string machine;  // "x86_64"
};

HostSystem host_system();

// The host's name as the system gives it ("till-7"); empty when it has none.
std::string host_name();

}  // namespace tillport::platform
