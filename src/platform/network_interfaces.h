// The machine's network interfaces and their IPv4 addresses, for the
// status receipt.
//
// Threads: list() may be called from any thread; it keeps no state.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tillport::platform {

// The interfaces cannot be listed at all.
class NetworkInterfacesError : public Error {
 public:
  using Error::Error;
};

struct NetworkInterface {
  std::string name;               // "eth0", "lo"
  std::vector<std::string> ipv4;  // dotted quads ("192.0.2.2"), in the system's order
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// The network-interface facility as plugins see it. Production code uses
// system_network_interfaces(); tests hand a fake.
class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;

  // Every interface the system reports, up or down, once each and in the
  // order the system first names it. An interface without an IPv4 address
  // is listed with an empty `ipv4`; an address listed twice is kept twice.
  // Throws NetworkInterfacesError when the system cannot list them.
  virtual std::vector<NetworkInterface> list() = 0;
};

// The real facility of this system. Lives for the whole process.
NetworkInterfaces& system_network_interfaces();

}  // namespace tillport::platform
