// Telling the service manager that started the process how the service is.
//
// A unit of Type=notify is "started" for systemd only once the service says
// it is ready: `systemctl start` returns then, and units ordered after it
// start then, rather than as soon as the process exists. The service says
// so once it listens, so a client sent off by `systemctl start` finds it
// answering.
//
// The process learns that a manager waits for it from the environment
// (NOTIFY_SOCKET). Without one (started by hand, from a build tree, by a
// manager of another kind) and in a build without libsystemd, every call
// does nothing.
//
// Threads: any thread. Failures are not reported: a manager that cannot
// be told falls back on its own start time-out, which the caller could not
// improve on.
#pragma once

#include <string_view>

namespace tillport::platform {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The service accepts requests from now on; `status` is a line for
  // people (`systemctl status` shows it).
  virtual void ready(std::string_view status) = 0;
};

// The manager of this process, or one that does nothing; lives for the
// whole process.
ServiceManager& system_service_manager();

}  // namespace tillport::platform
