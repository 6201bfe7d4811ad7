// Turning a getifaddrs() list into NetworkInterface records, apart from the
// system call so that a made-up list can stand in for the system's.
#pragma once

#include <ifaddrs.h>

#include <vector>

#include "platform/network_interfaces.h"

namespace tillport::platform {

// One record per distinct ifa_name, in order of first appearance; each
// AF_INET entry adds its address in dotted form to its interface. Entries
// of other families (AF_PACKET, AF_INET6) and entries without an address
// only make their interface appear. Entries without a name are skipped.
// `list` may be null (no interfaces). Never throws for the list's contents.
std::vector<NetworkInterface> collect_network_interfaces(const ifaddrs* list);

}  // namespace tillport::platform
