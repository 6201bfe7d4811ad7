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
// On Windows the manager is the service control manager (SCM): it starts
// the program and then waits for it to connect back (run()); it asks the
// service to stop through a control (on_stop()), not a signal; it learns
// that the service has stopped from stopped(). Run from a console, the
// program is no service and these calls do what they do on Linux.
//
// Threads: any thread, unless a call says otherwise. Failures are not
// reported: a manager that cannot be told falls back on its own start
// time-out, which the caller could not improve on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tillport::platform {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The service accepts requests from now on; `status` is a line for
  // people (`systemctl status` shows it).
  virtual void ready(std::string_view status) = 0;

  // Runs `serve` (the whole service; its result is the exit status) the
  // way the manager expects and returns its result. From the main thread
  // only, once. Where the manager does not start programs itself (systemd,
  // a console) this is `serve()`.
  virtual int run(const std::function<int()>& serve) { return serve(); }

  // `stop` is called, on a thread of the manager's, when the manager asks
  // the service to stop; a later call replaces it. Where the manager stops
  // services by a signal, the server's own signal handling does it and
  // this does nothing.
  virtual void on_stop(std::function<void()> stop) { (void)stop; }

  // The service has stopped with `status`; the process ends right after.
  virtual void stopped(int status) { (void)status; }

  // Where a service started by this manager logs when its configuration
  // names no log: a file in its data folder on Windows, where a service's
  // standard error leads nowhere; none elsewhere (systemd keeps standard
  // error in the journal).
  virtual std::optional<std::filesystem::path> default_log_file() { return std::nullopt; }

  // Carries out a command line that registers the service with the
  // manager (--install-service, --uninstall-service on Windows): prints
  // what happened and returns the exit status. None when `argument` is no
  // such command here.
  virtual std::optional<int> command(std::string_view argument) {
    (void)argument;
    return std::nullopt;
  }
};

// The manager of this process, or one that does nothing; lives for the
// whole process.
ServiceManager& system_service_manager();

}  // namespace tillport::platform
