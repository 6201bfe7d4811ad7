// Network interfaces on Windows: GetAdaptersAddresses, IPv4 only, every
// adapter whether up or down, named by its friendly name ("Ethernet",
// "Wi-Fi"), the name people see in the system's settings.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "platform/network_interfaces.h"
#include "platform/win32_text.h"

namespace tillport::platform {

namespace {

class WindowsNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<NetworkInterface> list() override {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls: ask again with the size given.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.resize(size);
      result = ::GetAdaptersAddresses(
          AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA) return {};
    if (result != NO_ERROR) {
      throw NetworkInterfacesError("Cannot list the network interfaces: " +
                                   win32::error_text(result));
    }
    std::vector<NetworkInterface> out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
      NetworkInterface entry;
      entry.name = adapter->FriendlyName != nullptr ? win32::narrow(adapter->FriendlyName)
                                                    : std::string(adapter->AdapterName);
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        const SOCKADDR* address = unicast->Address.lpSockaddr;
        if (address == nullptr || address->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) != nullptr) {
          entry.ipv4.emplace_back(text);
        }
      }
      out.push_back(std::move(entry));
    }
    return out;
  }
};

}  // namespace

NetworkInterfaces& system_network_interfaces() {
  static WindowsNetworkInterfaces interfaces;
  return interfaces;
}

}  // namespace tillport::platform
