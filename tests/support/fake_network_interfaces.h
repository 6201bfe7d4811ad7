// Network interfaces as a test sets them: list() returns `interfaces`, or
// throws NetworkInterfacesError while `failure` holds a message.
// Not guarded: set it up before handing it to the code under test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace tillport::test {

struct FakeNetworkInterfaces final : platform::NetworkInterfaces {
  std::vector<platform::NetworkInterface> interfaces;
  std::optional<std::string> failure;

  std::vector<platform::NetworkInterface> list() override {
    if (failure) throw platform::NetworkInterfacesError(*failure);
    return interfaces;
  }
};

}  // namespace tillport::test
