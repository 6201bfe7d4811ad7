// Network interfaces from getifaddrs(). Linux reports every interface's
// link-layer (AF_PACKET) entry before any address, so the first-appearance
// order is the kernel's interface order.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/network_interfaces.h"
#include "platform/network_interfaces_ifaddrs.h"

namespace tillport::platform {

std::vector<NetworkInterface> collect_network_interfaces(const ifaddrs* list) {
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string_view name = entry->ifa_name;
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const NetworkInterface& known) { return known.name == name; });
    if (found == interfaces.end()) {
      interfaces.push_back(NetworkInterface{std::string(name), {}});
      found = std::prev(interfaces.end());
    }
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // sockaddr may be under-aligned for sockaddr_in in a made-up list:
    // copy instead of casting.
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
      found->ipv4.emplace_back(text);
    }
  }
  return interfaces;
}

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

class PosixNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<NetworkInterface> list() override {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
      const int err = errno;
      throw NetworkInterfacesError("could not list the network interfaces: " +
                                   std::system_category().message(err));
    }
    const IfaddrsList owner(raw);
    return collect_network_interfaces(owner.get());
  }
};

}  // namespace

NetworkInterfaces& system_network_interfaces() {
  static PosixNetworkInterfaces interfaces;
  return interfaces;
}

}  // namespace tillport::platform
