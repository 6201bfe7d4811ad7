#include "plugins/escpos_plugin.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <iostream>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "escpos/network_connection.h"
#include "escpos/serial_connection.h"
#include "escpos/spooler_connection.h"
#include "escpos/usb_connection.h"
#include "escpos_preview/preview_connection.h"
#include "platform/spooler.h"
#include "platform/usb.h"
#include "plugins/escpos_driver.h"
#include "plugins/job_journal.h"
#include "plugins/receipt_pages.h"
#include "plugins/serial_settings.h"

namespace tillport::plugins {

namespace {

constexpr const char* kSection = "escpos_driver";

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.escpos_driver"); }

// The first supported printer present, looked for again while there is
// none (usb_connection.h): a printer plugged in after start-up is found.
std::unique_ptr<escpos::Connection> usb_connection(platform::UsbBus& bus) {
  std::vector<platform::UsbPrinterTarget> candidates;
  for (const auto& device : supported_devices()) {
    candidates.push_back(platform::UsbPrinterTarget{device.vendor, device.product, 0x82, 0x01, 0});
  }
  return std::make_unique<escpos::UsbConnection>(bus, std::move(candidates),
                                                 escpos::UsbConnection::Timeouts{});
}

std::unique_ptr<escpos::Connection> serial_connection(const Config& config,
                                                      const std::string& section,
                                                      platform::SerialPorts& ports) {
  SerialConfig line = read_serial_settings(config, section,
                                           {.device = "serial_device_name",
                                            .baudrate = "serial_baudrate",
                                            .bytesize = "serial_bytesize",
                                            .timeout = "serial_timeout"});
  // The time-out bounds a write the printer stops taking; 0 keeps the
  // serial layer's default.
  if (line.timeout->count() > 0) line.settings.write_timeout = *line.timeout;
  return std::make_unique<escpos::SerialConnection>(ports, std::move(line.settings));
}

std::unique_ptr<escpos::Connection> spooler_connection(const Config& config,
                                                       const std::string& section,
                                                       platform::Spooler& spooler) {
  std::string name;
  if (config.has_option(section, "printer_name")) {
    name = config.get(section, "printer_name");
  } else {
    auto patterns = text::split_at_commas(config.get(section, "printer_names"));
    auto chosen = escpos::choose_spooler_printer(
        patterns, spooler.enum_printers(),
        [](const std::string& pair) { plugin_logger().debug(pair); });
    name = chosen.value_or("escpos");
  }
  return std::make_unique<escpos::SpoolerConnection>(spooler, std::move(name));
}

std::unique_ptr<escpos::Connection> network_connection(const Config& config,
                                                       const std::string& section) {
  escpos::NetworkConnection::Settings settings;
  settings.host = config.get(section, "network_host");
  if (settings.host.empty()) throw ConfigError("[" + section + "] network_host is empty");
  settings.port =
      static_cast<std::uint16_t>(config.get_int(section, "network_port", 9100, 1, 65535));
  settings.connect_timeout =
      std::chrono::seconds(config.get_int(section, "network_timeout", 5, 1, 300));
  return std::make_unique<escpos::NetworkConnection>(std::move(settings));
}

std::unique_ptr<escpos::Connection> preview_connection(
    const Config& config, const std::string& section,
    std::shared_ptr<escpos_preview::PreviewStore>& store) {
  std::optional<std::filesystem::path> folder;
  if (std::string path = config.get(section, "preview_folder", ""); !path.empty()) folder = path;
  store = std::make_shared<escpos_preview::PreviewStore>(escpos_preview::StoreLimits{}, folder);
  escpos_preview::Options options;
  options.dots = escpos::Profile{}.dots;
  options.font_dir = preview_font_dir();
  return std::make_unique<escpos_preview::PreviewConnection>(store, std::move(options));
}

// The configured connection; null when the system lacks what it needs
// (the notice is printed then). `store` is set for the preview printer.
std::unique_ptr<escpos::Connection> configured_connection(
    const Config& config, const std::string& section, const Facilities& facilities,
    std::shared_ptr<escpos_preview::PreviewStore>& store) {
  const std::string device_type = config.get(section, "device_type", "");
  if (device_type == "serial") return serial_connection(config, section, *facilities.serial);
  if (device_type == "network") return network_connection(config, section);
  if (device_type == "preview") return preview_connection(config, section, store);
  if (device_type == "win32") {
    if (facilities.spooler == nullptr) {
      std::cout << "ESCPOS: the ESC/POS printer library for the Windows spooler "
                   "(device_type win32): library not installed"
                << std::endl;
      return nullptr;
    }
    return spooler_connection(config, section, *facilities.spooler);
  }
  return usb_connection(*facilities.usb);
}

// With journal_folder, the history is kept there and taken back now. A
// folder that cannot be written is said on standard output and in the log,
// and the history is then kept in memory only.
void keep_journal(const Config& config, const std::string& section, ESCPOSDriver& driver) {
  const std::string folder = config.get(section, "journal_folder", "");
  if (folder.empty()) return;
  std::shared_ptr<JobJournal> journal;
  try {
    journal = std::make_shared<JobJournal>(folder);
  } catch (const std::exception& e) {
    const std::string notice = std::string("ESCPOS: journal_folder ") + folder +
                               " cannot be written (" + e.what() +
                               "): the job history is kept in memory only";
    std::cout << notice << std::endl;
    plugin_logger().warning(notice);
    return;
  }
  std::vector<JobRecord> jobs = journal->load();
  JobJournal::attach(journal, driver.history());
  driver.restore_history(std::move(jobs));
}

// Refuses a receipt body beyond kReceiptBodyLimit before it is parsed.
void check_receipt_body(const http::Request& request) {
  if (request.body.size() > kReceiptBodyLimit) {
    throw http::HttpError(413, "Payload Too Large: a receipt takes at most " +
                                   std::to_string(kReceiptBodyLimit >> 20) + " MiB");
  }
}

}  // namespace

bool run_printer_action(ThreadDriver& driver, const std::string& task, Json data,
                        std::chrono::milliseconds wait) {
  // Shared with the worker's callback, which may run after this gave up.
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = outcome->get_future();
  // A task the queue has no room for fails at once (the refusal is logged).
  if (!driver.push_task(task, std::move(data), [outcome](std::exception_ptr failure) {
        outcome->set_value(failure == nullptr);
      })) {
    return false;
  }
  if (answer.wait_for(wait) == std::future_status::timeout) {
    plugin_logger().info(task + " still running after " + std::to_string(wait.count()) +
                         " ms: answered as printed");
    return true;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;  // dropped unrun: the driver is going away
  }
}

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

std::string rewrite_ean13(std::string markup) {
  for (std::size_t at = 0; (at = markup.find("ean13", at)) != std::string::npos; at += 5) {
    markup.replace(at, 5, "EAN13");
  }
  return markup;
}

// The printer routes of both client generations, answered by `driver`.
void register_printer_routes(http::App& app, const std::shared_ptr<ESCPOSDriver>& driver) {
  app.jsonrpc_route("/hw_proxy/print_xml_receipt", [driver](const http::Request& request) {
    check_receipt_body(request);
    const Json& markup = http::require_param(request.params(), "receipt");
    if (!driver->queue_receipt(rewrite_ean13(markup.get<std::string>()))) {
      return queue_full_reply();
    }
    return http::jsonrpc_reply(true);
  });

  app.jsonrpc_route("/hw_proxy/default_printer_action", [driver](const http::Request& request) {
    check_receipt_body(request);
    const Json& data = http::require_param(request.params(), "data");
    // Any other action, whatever its type, does nothing.
    const Json& action = data.at("action");
    if (action == "print_receipt") {
      return http::jsonrpc_reply(
          run_printer_action(*driver, "receipt_jpeg", data.at("receipt").get<std::string>()));
    }
    if (action == "cashbox") return http::jsonrpc_reply(run_printer_action(*driver, "open_cashbox"));
    if (action == "" && data.contains("document")) {
      const Json& document = data["document"];
      if (!document.is_string() || !base64::is_base64(document.get_ref<const std::string&>())) {
        plugin_logger().warning(
            "default_printer_action: the document is not Base64: nothing printed");
        return http::jsonrpc_reply(false);
      }
      return http::jsonrpc_reply(run_printer_action(*driver, "print_raw", document));
    }
    return http::jsonrpc_reply(true);
  });

  app.jsonrpc_route("/hw_proxy/open_cashbox", [driver](const http::Request&) {
    if (!driver->queue_open_cashbox()) return queue_full_reply();
    return http::jsonrpc_reply(true);
  });
}

// One receipt printer from its section; null when the system lacks what its
// connection needs (the notice is printed then).
std::shared_ptr<ESCPOSDriver> make_printer(PluginContext& context, const std::string& section,
                                           const std::string& key,
                                           std::shared_ptr<escpos_preview::PreviewStore>& store) {
  std::unique_ptr<escpos::Connection> connection =
      configured_connection(context.config, section, context.facilities, store);
  if (!connection) return nullptr;
  const std::chrono::seconds retry_window(
      context.config.get_int(section, "retry_window", 120, 0, 24 * 3600));
  auto driver = make_driver<ESCPOSDriver>(
      std::move(connection),
      ESCPOSDriver::Environment{&context.config, context.facilities.network, retry_window});
  context.drivers.add(key, driver);
  // Once registered: the jobs it takes back may start the worker.
  keep_journal(context.config, section, *driver);
  return driver;
}

bool valid_printer_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-';
  });
}

// The ports the service itself listens on, by what listens there.
std::vector<std::pair<long long, std::string>> service_ports(const Config& config) {
  std::vector<std::pair<long long, std::string>> ports = {
      {config.get_int("server", "port", 3000, 0, 65535), "the service's port ([server] port)"}};
  if (text::lower_ascii(text::trim(config.get("server", "tls", ""))) == "auto") {
    ports.emplace_back(config.get_int("server", "https_port", 8443, 0, 65535),
                       "the HTTPS port ([server] https_port)");
  }
  return ports;
}

// [escpos_driver:NAME]: a further receipt printer, with its own worker and
// queue, registered as "escpos:NAME" and answering the printer routes on
// its own App, for the port its section names.
void register_further_printers(PluginContext& context) {
  std::vector<std::pair<long long, std::string>> taken = service_ports(context.config);
  for (const std::string& section : context.config.sections()) {
    constexpr std::string_view kPrefix = "escpos_driver:";
    if (!section.starts_with(kPrefix)) continue;
    const std::string name = section.substr(kPrefix.size());
    if (!valid_printer_name(name)) {
      throw ConfigError("[" + section + "]: a printer's name takes letters, digits, _ and - only");
    }
    if (!context.config.has_option(section, "port")) {
      throw ConfigError("[" + section + "] has no port: the port the point of sale reaches the "
                        "printer " + name + " on");
    }
    const long long port = context.config.get_int(section, "port", 1, 65535);
    for (const auto& [other, what] : taken) {
      if (other == port) {
        throw ConfigError("[" + section + "] port = " + std::to_string(port) +
                          ": the printer " + name + " would share it with " + what);
      }
    }
    taken.emplace_back(port, "the printer " + name);

    std::shared_ptr<escpos_preview::PreviewStore> store;
    const std::string key = "escpos:" + name;
    std::shared_ptr<ESCPOSDriver> driver = make_printer(context, section, key, store);
    if (!driver) continue;

    auto app = std::make_unique<http::App>();
    app->set_cors_origins(context.config.get("server", "cors_origins"));
    app->set_allowed_hosts(context.config.get("server", "allowed_hosts", ""));
    app->route("/hw_proxy/hello", {"GET"},
               [](const http::Request&) { return http::text_response(200, "ping"); });
    app->jsonrpc_route("/hw_proxy/handshake",
                       [](const http::Request&) { return http::jsonrpc_reply(true); });
    // This printer alone, under both of its names.
    app->jsonrpc_route("/hw_proxy/status_json", [driver](const http::Request& request) {
      Json statuses = Json::object();
      statuses["escpos"] = driver->get_status(request.params()).to_json();
      statuses["printer"] = statuses["escpos"];
      return http::jsonrpc_reply(std::move(statuses));
    });
    register_printer_routes(*app, driver);
    if (context.printer_ports != nullptr) {
      context.printer_ports->push_back(
          PrinterPort{name, static_cast<std::uint16_t>(port), std::move(app)});
    }
  }
}

void register_escpos_driver(PluginContext& context) {
  const Facilities& facilities = context.facilities;
  std::shared_ptr<escpos_preview::PreviewStore> store;
  std::shared_ptr<ESCPOSDriver> driver = make_printer(context, kSection, "escpos", store);
  if (!driver) return;
  register_printer_routes(context.app, driver);

  // The page shows a button; its form's post prints.
  const auto status_page = [templates = facilities.templates](bool sent) {
    return http::text_response(
        200, render_page(templates, "print_status.html", nlohmann::json{{"sent", sent}}),
        "text/html; charset=utf-8");
  };
  context.app.action_page(
      "/print_status.html", [status_page](const http::Request&) { return status_page(false); },
      [driver, status_page](const http::Request&) {
        if (!driver->push_task("printstatus")) return queue_full_reply();
        return status_page(true);
      });

  register_further_printers(context);
  register_receipt_pages(context.app, store, facilities.templates,
                         context.config.get(kSection, "device_type", ""), context.drivers);
}

}  // namespace tillport::plugins
