// The service manager through libsystemd's sd_notify, which does nothing
// when NOTIFY_SOCKET is unset.
#include <systemd/sd-daemon.h>

#include <string>

#include "platform/service_manager.h"

namespace tillport::platform {
namespace {

class SystemdServiceManager final : public ServiceManager {
 public:
  void ready(std::string_view status) override {
    // One line: a line feed would end the STATUS= field early.
    std::string line(status.substr(0, status.find('\n')));
    sd_notify(0, ("READY=1\nSTATUS=" + line).c_str());
  }
};

}  // namespace

ServiceManager& system_service_manager() {
  static SystemdServiceManager manager;
  return manager;
}

}  // namespace tillport::platform
