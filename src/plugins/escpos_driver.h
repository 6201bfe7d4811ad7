// The receipt printer and its cash drawer: ESCPOSDriver runs receipts,
// image receipts, drawer pulses and the status receipt as tasks on its
// worker, against one printer connection of any kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "core/config.h"
#include "escpos/connection.h"
#include "escpos/escpos_printer.h"
#include "plugins/base_driver.h"

namespace tillport::platform {
class NetworkInterfaces;
struct NetworkInterface;
}  // namespace tillport::platform

namespace tillport::plugins {

// The status template of the status receipt, before translation: the
// first %s takes the interface lines, the %d the port.
extern const char* const kStatusTemplate;

// The markup lines of the status receipt's interfaces.
std::string interface_lines(const std::vector<platform::NetworkInterface>& interfaces);

class ESCPOSDriver : public ThreadDriver {
 public:
  // What the driver needs besides its connection: the configuration (the
  // status receipt reads [server] port on each run) and the network lister.
  struct Environment {
    const Config* config = nullptr;
    platform::NetworkInterfaces* network = nullptr;
  };

  // Made by make_driver<ESCPOSDriver>(connection, environment[, profile]).
  ESCPOSDriver(Key key, std::unique_ptr<escpos::Connection> connection, Environment environment,
               escpos::Profile profile = {});

  // Opens the printer, asks the connection for its status, closes it;
  // waits while a job is printing.
  DriverStatus get_status(const Json& params) override;

  // Tasks, run on the worker (public for tests, which may run them
  // directly).
  void receipt(const std::string& markup);
  void receipt_jpeg(const std::string& image_base64);
  void open_cashbox();
  void printstatus();

  // The connection, for tests: not to be used while the worker runs.
  escpos::Connection& connection() TILLPORT_NO_THREAD_SAFETY_ANALYSIS { return *connection_; }

 private:
  // Opens the connection unless it is open; a failure is recorded in the
  // status and swallowed, so the job fails at its first printer operation.
  void open_printer() TILLPORT_REQUIRES(connection_mutex_);
  // Runs `job` holding the connection; a failure of the connection itself
  // closes it so the next job opens it afresh.
  template <typename Job>
  void with_connection(Job&& job);

  const Environment environment_;

  // Held for a whole job and a whole status query, so the two never use
  // the connection at once.
  Mutex connection_mutex_;
  std::unique_ptr<escpos::Connection> connection_ TILLPORT_PT_GUARDED_BY(connection_mutex_);
  escpos::EscposPrinter printer_ TILLPORT_GUARDED_BY(connection_mutex_);
};

}  // namespace tillport::plugins
