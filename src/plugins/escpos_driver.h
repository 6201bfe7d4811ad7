// The receipt printer and its cash drawer: ESCPOSDriver and the plugin that
// registers it with its four routes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "escpos/connection.h"
#include "escpos/escpos_printer.h"
#include "plugins/base_driver.h"
#include "plugins/loader.h"

namespace tillport::platform {
struct NetworkInterface;
}

namespace tillport::plugins {

// The USB printers looked for, in this order.
struct SupportedDevice {
  std::uint16_t vendor;
  std::uint16_t product;
  const char* name;  // descriptive only
};
const std::vector<SupportedDevice>& supported_devices();

enum class ConnectionKind { usb, serial, win32 };

// The status template of the status receipt, before translation: the
// first %s takes the interface lines, the %d the port.
extern const char* const kStatusTemplate;

// The markup lines of the status receipt's interfaces.
std::string interface_lines(const std::vector<platform::NetworkInterface>& interfaces);

// Rewrites the barcode type word the client sends: every "ean13" becomes
// "EAN13", wherever it stands.
std::string rewrite_ean13(std::string markup);

class ESCPOSDriver : public ThreadDriver {
 public:
  // What the driver needs besides its connection: the configuration (the
  // status receipt reads [server] port on each run), the network lister,
  // and where layout warnings go.
  struct Environment {
    const Config* config = nullptr;
    platform::NetworkInterfaces* network = nullptr;
  };

  ESCPOSDriver(ConnectionKind kind, std::unique_ptr<escpos::Connection> connection,
               Environment environment, escpos::Profile profile = {});
  ~ESCPOSDriver() override;

  // Opens, asks and closes the printer; waits while a job is printing.
  DriverStatus get_status(const Json& params) override;

  // Tasks, run on the worker (public for tests, which may run them
  // directly).
  void receipt(const std::string& markup);
  void receipt_jpeg(const std::string& image_base64);
  void open_cashbox();
  void printstatus();

  ConnectionKind kind() const { return kind_; }
  escpos::Connection& connection() { return *connection_; }

 private:
  // Opens the connection unless it is open; a failure is recorded in the
  // status and swallowed, so the job fails at its first printer operation.
  // Expects connection_mutex_ held.
  void open_printer();
  // Runs `job` holding the connection; a failure of the connection itself
  // closes it so the next job opens it afresh.
  template <typename Job>
  void with_connection(Job&& job);

  const ConnectionKind kind_;
  const Environment environment_;

  // Held for a whole job and a whole status query, so the two never use
  // the connection at once; guards connection_ and printer_.
  std::mutex connection_mutex_;
  std::unique_ptr<escpos::Connection> connection_;
  escpos::EscposPrinter printer_;
};

// Reads [escpos_driver], builds the driver and registers it under "escpos"
// with the routes /hw_proxy/print_xml_receipt, /hw_proxy/default_printer_action,
// /hw_proxy/open_cashbox and /print_status.html. On a system without the
// Windows spooler, device_type win32 prints the "ESCPOS: " notice and
// registers nothing.
void register_escpos_driver(PluginContext& context);

}  // namespace tillport::plugins
