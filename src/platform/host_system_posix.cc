#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <cstring>

#include "platform/host_system.h"

namespace tillport::platform {

HostSystem host_system() {
  utsname names{};
  if (::uname(&names) != 0) {
    throw Error(std::string("The host does not tell its system: ") + std::strerror(errno));
  }
  return {names.sysname, names.release, names.version, names.machine};
}

std::string host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

}  // namespace tillport::platform
