#include "plugins/escpos_driver.h"

#include <iostream>

#include "core/catalogue.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "escpos/serial_connection.h"
#include "escpos/spooler_connection.h"
#include "escpos/usb_connection.h"
#include "platform/network_interfaces.h"
#include "platform/serial.h"
#include "platform/spooler.h"
#include "platform/usb.h"
#include "receipt_layout/layout.h"

namespace tillport::plugins {

namespace {

constexpr const char* kSection = "escpos_driver";

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.escpos_driver"); }

// Escapes text for an XML attribute value or element content.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// printf-style filling of the (translated) status template: %s takes
// `text`, %d takes `number`, in the order they stand; %% is a percent sign.
std::string fill_status_template(std::string_view pattern, const std::string& text, long long number) {
  std::string out;
  bool text_used = false, number_used = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      char kind = pattern[i + 1];
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (kind == 's' && !text_used) {
        out += text;
        text_used = true;
        ++i;
        continue;
      }
      if (kind == 'd' && !number_used) {
        out += std::to_string(number);
        number_used = true;
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

// Closes the connection when a scope ends, however it ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(escpos::Connection& connection) : connection_(connection) {}
  ~CloseOnExit() { connection_.close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  escpos::Connection& connection_;
};

std::vector<std::string> split_at_commas(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int config_int(const Config& config, const char* key, long long low, long long high) {
  long long value = config.get_int(kSection, key);
  if (value < low || value > high) {
    throw ConfigError(std::string("[") + kSection + "] " + key + ": " + std::to_string(value) +
                      " is out of range");
  }
  return static_cast<int>(value);
}

std::unique_ptr<escpos::Connection> usb_connection(platform::UsbBus& bus) {
  std::optional<platform::UsbPrinterTarget> target;
  for (const auto& device : supported_devices()) {
    if (bus.is_present(device.vendor, device.product)) {
      target = platform::UsbPrinterTarget{device.vendor, device.product, 0x82, 0x01, 0};
      break;
    }
  }
  return std::make_unique<escpos::UsbConnection>(bus, target, escpos::UsbConnection::Timeouts{});
}

std::unique_ptr<escpos::Connection> serial_connection(const Config& config,
                                                      platform::SerialPorts& ports) {
  platform::SerialSettings settings;
  settings.device = config.get(kSection, "serial_device_name");
  settings.baudrate = config_int(config, "serial_baudrate", 1, 4'000'000);
  settings.bytesize = config_int(config, "serial_bytesize", 5, 8);
  // The time-out is in seconds; it bounds a write the printer stops taking.
  int timeout = config_int(config, "serial_timeout", 0, 24 * 3600);
  if (timeout > 0) settings.write_timeout = std::chrono::seconds(timeout);
  return std::make_unique<escpos::SerialConnection>(ports, std::move(settings));
}

std::unique_ptr<escpos::Connection> spooler_connection(const Config& config,
                                                       platform::Spooler& spooler) {
  std::string name;
  if (config.has_option(kSection, "printer_name")) {
    name = config.get(kSection, "printer_name");
  } else {
    auto patterns = split_at_commas(config.get(kSection, "printer_names"));
    auto chosen = escpos::choose_spooler_printer(
        patterns, spooler.enum_printers(),
        [](const std::string& pair) { plugin_logger().debug(pair); });
    name = chosen.value_or("escpos");
  }
  return std::make_unique<escpos::SpoolerConnection>(spooler, std::move(name));
}

}  // namespace

const char* const kStatusTemplate =
    "<div align=\"center\"><h4>Tillport Software Status</h4><br/><br/>"
    "<h5>IP Addresses:</h5>%s<br/>Port: %d</div>";

const std::vector<SupportedDevice>& supported_devices() {
  static const std::vector<SupportedDevice> devices = {
      {0x04B8, 0x0E03, "Epson TM-T20"},
      {0x04B8, 0x0202, "Epson TM-T70"},
      {0x04B8, 0x0E15, "Epson TM-T20II"},
      {0x04B8, 0x0E28, "Epson TM-T20III"},
      {0x0525, 0xA700, "Netchip POS Printer Aures ODP 333"},
  };
  return devices;
}

std::string interface_lines(const std::vector<platform::NetworkInterface>& interfaces) {
  std::string out;
  for (const auto& interface : interfaces) {
    std::string addresses;
    for (const auto& address : interface.ipv4) {
      if (!addresses.empty()) addresses += ",";
      addresses += address;
    }
    if (addresses.empty()) addresses = "No IP addr";
    // Escaped so that an odd interface name cannot break the receipt.
    out += "<p>" + xml_escape(addresses) + " (" + xml_escape(interface.name) + ")</p>";
  }
  return out;
}

std::string rewrite_ean13(std::string markup) {
  for (std::size_t at = 0; (at = markup.find("ean13", at)) != std::string::npos; at += 5) {
    markup.replace(at, 5, "EAN13");
  }
  return markup;
}

ESCPOSDriver::ESCPOSDriver(ConnectionKind kind, std::unique_ptr<escpos::Connection> connection,
                           Environment environment, escpos::Profile profile)
    : kind_(kind),
      environment_(environment),
      connection_(std::move(connection)),
      printer_(*connection_, profile) {
  add_operation("receipt", [this](const Json& data) { receipt(data.get<std::string>()); });
  add_operation("receipt_jpeg",
                [this](const Json& data) { receipt_jpeg(data.get<std::string>()); });
  add_operation("open_cashbox", [this](const Json&) { open_cashbox(); });
  add_operation("printstatus", [this](const Json&) { printstatus(); });
  set_vendor_product("escpos-icon");
}

ESCPOSDriver::~ESCPOSDriver() { stop_worker(); }

void ESCPOSDriver::open_printer() {
  if (connection_->is_open()) return;
  try {
    connection_->open();
  } catch (const std::exception& e) {
    set_status("error", std::string(e.what()));
  }
}

template <typename Job>
void ESCPOSDriver::with_connection(Job&& job) {
  std::lock_guard lock(connection_mutex_);
  try {
    job();
  } catch (const escpos::ConnectionError&) {
    // The device itself failed (unplugged, gone away): a stale handle would
    // fail every later job, so the next one opens afresh.
    connection_->close();
    throw;
  }
}

void ESCPOSDriver::receipt(const std::string& markup) {
  with_connection([&] {
    open_printer();
    printer_.begin_job();
    receipt_layout::Layout layout(markup);
    layout.format(printer_, [](std::string_view warning) { plugin_logger().warning(warning); });
    printer_.cut(false);
    connection_->close();
  });
}

void ESCPOSDriver::receipt_jpeg(const std::string& image_base64) {
  // The image text goes into an attribute: escaped, it cannot add markup.
  receipt("<img src=\"data:image/png;base64, " + xml_escape(image_base64) + "\"/>");
}

void ESCPOSDriver::open_cashbox() {
  with_connection([&] {
    open_printer();
    printer_.begin_job();
    printer_.cashdraw(2);
    printer_.cashdraw(5);
    connection_->close();
  });
}

void ESCPOSDriver::printstatus() {
  if (environment_.config == nullptr || environment_.network == nullptr) {
    throw Error("The status receipt needs the configuration and the network interfaces");
  }
  // Read before anything prints: without it the receipt is not printed.
  long long port = environment_.config->get_int("server", "port");
  std::string lines = interface_lines(environment_.network->list());
  receipt(fill_status_template(translate(kStatusTemplate), lines, port));
}

DriverStatus ESCPOSDriver::get_status(const Json& /*params*/) {
  std::lock_guard lock(connection_mutex_);
  CloseOnExit close_after(*connection_);
  DriverStatus result{"disconnected", {}};
  open_printer();
  if (!connection_->is_open()) return result;
  switch (kind_) {
    case ConnectionKind::serial:
      result.status = "connected";
      break;
    case ConnectionKind::usb: {
      auto& usb = static_cast<escpos::UsbConnection&>(*connection_);
      try {
        result.status = usb.is_online() ? "connected" : "connecting";
      } catch (const std::exception& e) {
        result.status = "error";
        result.messages.push_back(std::string("Error: ") + e.what());
        usb.close();
      }
      break;
    }
    case ConnectionKind::win32: {
      auto& spooler = static_cast<escpos::SpoolerConnection&>(*connection_);
      result.messages.push_back(spooler.printer_name());
      platform::PrinterInfo info = spooler.printer_info();
      const escpos::PrinterStatusRow* row = escpos::lookup_printer_status(info.status);
      if (row == nullptr) {
        result.messages.push_back("UNKNOWN: " + std::to_string(info.status));
        result.status = "disconnected";
      } else {
        result.messages.push_back(row->title);
        std::string_view title = row->title;
        result.status = (title == "OFFLINE" || title == "NOT_AVAILABLE") ? "disconnected"
                                                                         : "connected";
      }
      break;
    }
  }
  return result;
}

void register_escpos_driver(PluginContext& context) {
  const Config& config = context.config;
  const Facilities& facilities = context.facilities;
  std::string device_type = config.get(kSection, "device_type", "");

  ConnectionKind kind = ConnectionKind::usb;
  std::unique_ptr<escpos::Connection> connection;
  if (device_type == "serial") {
    kind = ConnectionKind::serial;
    connection = serial_connection(config, facilities.serial_ports());
  } else if (device_type == "win32") {
    kind = ConnectionKind::win32;
    platform::Spooler* spooler = facilities.windows_spooler();
    if (spooler == nullptr) {
      std::cout << "ESCPOS: the ESC/POS printer library for the Windows spooler "
                   "(device_type win32): library not installed"
                << std::endl;
      return;
    }
    connection = spooler_connection(config, *spooler);
  } else {
    connection = usb_connection(facilities.usb_bus());
  }

  auto driver = std::make_shared<ESCPOSDriver>(
      kind, std::move(connection),
      ESCPOSDriver::Environment{&config, &facilities.network_interfaces()});
  context.drivers.add("escpos", driver);

  const std::vector<std::string> methods = {"POST", "GET", "PUT"};
  context.app.route("/hw_proxy/print_xml_receipt", methods, [driver](const http::Request& request) {
    const Json& params = request.params();
    auto it = params.find("receipt");
    if (it == params.end()) throw Error("The request has no 'receipt'");
    driver->push_task("receipt", rewrite_ean13(it->get<std::string>()));
    return http::jsonrpc_reply(true);
  });

  context.app.route("/hw_proxy/default_printer_action", methods,
                    [driver](const http::Request& request) {
                      const Json& params = request.params();
                      auto data = params.find("data");
                      if (data == params.end()) throw Error("The request has no 'data'");
                      // Any action but these two, whatever its type, does nothing.
                      const Json& action = data->at("action");
                      if (action == "print_receipt") {
                        driver->push_task("receipt_jpeg", data->at("receipt").get<std::string>());
                      } else if (action == "cashbox") {
                        driver->push_task("open_cashbox");
                      }
                      return http::jsonrpc_reply(true);
                    });

  context.app.route("/hw_proxy/open_cashbox", methods, [driver](const http::Request&) {
    driver->push_task("open_cashbox");
    return http::jsonrpc_reply(true);
  });

  std::filesystem::path templates = facilities.templates_dir();
  context.app.route("/print_status.html", {"GET"}, [driver, templates](const http::Request&) {
    driver->push_task("printstatus");
    return http::text_response(200, render_page(templates, "print_status.html"),
                               "text/html; charset=utf-8");
  });
}

}  // namespace tillport::plugins
