// What this build of the service is made of, for the system page: the
// libraries it links, with their versions, and the compiler and C++ runtime
// that built it.
#pragma once

#include <string>
#include <vector>

namespace tillport::views {

// A library the service links: its name, its version (the one the running
// program uses where the library can tell, else the one it was built
// against) and one line saying what the service uses it for.
struct Package {
  std::string name;
  std::string version;
  std::string summary;
  bool operator==(const Package&) const = default;
};

// Every library this build links, in no particular order.
std::vector<Package> linked_libraries();

// The compiler, the C++ runtime and the language version of this build, as
// one line ("g++ 12.2.0, libstdc++ 12 (20230528), C++20").
std::string runtime_version();

}  // namespace tillport::views
