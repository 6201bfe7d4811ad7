// Network interfaces: the system's list, and the conversion of a made-up
// getifaddrs() list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/network_interfaces.h"
#include "platform/network_interfaces_ifaddrs.h"

namespace tillport::platform {

// Found by argument-dependent lookup, so it sits beside NetworkInterface.
void PrintTo(const NetworkInterface& interface, std::ostream* out) {
  *out << "{" << interface.name << ",";
  for (const auto& address : interface.ipv4) *out << " " << address;
  *out << "}";
}

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SystemNetworkInterfaces, ListsLoopbackWithItsAddressAndEachNameOnce) {
  const std::vector<NetworkInterface> interfaces = system_network_interfaces().list();
  EXPECT_THAT(interfaces, Contains(NetworkInterface{"lo", {"127.0.0.1"}}));
  std::set<std::string> names;
  for (const auto& interface : interfaces) {
    EXPECT_TRUE(names.insert(interface.name).second) << interface.name << " listed twice";
  }
}

// A getifaddrs() list built entry by entry; owns everything it links.
class FakeIfaddrs {
 public:
  // family AF_INET takes `address` in dotted form; other families get an
  // address of that family with no content; family -1 gives no address.
  FakeIfaddrs& add(const char* name, int family, const char* address = nullptr) {
    ifaddrs& entry = entries_.emplace_back();
    entry.ifa_name = name == nullptr ? nullptr : names_.emplace_back(name).data();
    if (family >= 0) {
      sockaddr_storage& storage = addresses_.emplace_back();
      storage.ss_family = static_cast<sa_family_t>(family);
      if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        EXPECT_EQ(::inet_pton(AF_INET, address, &in->sin_addr), 1) << address;
      }
      entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
    }
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    return *this;
  }

  const ifaddrs* list() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  std::deque<ifaddrs> entries_;  // deques: links stay valid as entries are added
  std::deque<sockaddr_storage> addresses_;
  std::deque<std::string> names_;
};

TEST(CollectNetworkInterfaces, KeepsFirstAppearanceOrderAndOnlyIpv4) {
  FakeIfaddrs list;
  list.add("eth0", AF_PACKET)
      .add("lo", AF_PACKET)
      .add("eth0", AF_INET, "192.0.2.2")
      .add("lo", AF_INET, "127.0.0.1")
      .add("eth0", AF_INET6)
      .add("wlan0", AF_INET6)
      .add("eth0", AF_INET, "10.0.0.5")
      .add("tun0", -1)
      .add(nullptr, AF_INET, "203.0.113.9")
      .add("lo", AF_INET, "127.0.0.1");
  EXPECT_THAT(collect_network_interfaces(list.list()),
              ElementsAre(NetworkInterface{"eth0", {"192.0.2.2", "10.0.0.5"}},
                          NetworkInterface{"lo", {"127.0.0.1", "127.0.0.1"}},
                          NetworkInterface{"wlan0", {}}, NetworkInterface{"tun0", {}}));
}

TEST(CollectNetworkInterfaces, NoListGivesNoInterfaces) {
  EXPECT_THAT(collect_network_interfaces(nullptr), IsEmpty());
}

}  // namespace
}  // namespace tillport::platform
