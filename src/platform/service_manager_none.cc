// A build without a service manager to tell (no libsystemd, or a system of
// another kind): nobody waits, so nothing is said.
#include "platform/service_manager.h"

namespace tillport::platform {
namespace {

class SilentServiceManager final : public ServiceManager {
 public:
  void ready(std::string_view) override {}
};

}  // namespace

ServiceManager& system_service_manager() {
  static SilentServiceManager manager;
  return manager;
}

}  // namespace tillport::platform
