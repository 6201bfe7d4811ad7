#include "plugins/escpos_plugin.h"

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
                                                      platform::SerialPorts& ports) {
  SerialConfig line = read_serial_settings(config, kSection,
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
                                                       platform::Spooler& spooler) {
  std::string name;
  if (config.has_option(kSection, "printer_name")) {
    name = config.get(kSection, "printer_name");
  } else {
    auto patterns = text::split_at_commas(config.get(kSection, "printer_names"));
    auto chosen = escpos::choose_spooler_printer(
        patterns, spooler.enum_printers(),
        [](const std::string& pair) { plugin_logger().debug(pair); });
    name = chosen.value_or("escpos");
  }
  return std::make_unique<escpos::SpoolerConnection>(spooler, std::move(name));
}

std::unique_ptr<escpos::Connection> network_connection(const Config& config) {
  escpos::NetworkConnection::Settings settings;
  settings.host = config.get(kSection, "network_host");
  if (settings.host.empty()) throw ConfigError("[escpos_driver] network_host is empty");
  settings.port =
      static_cast<std::uint16_t>(config.get_int(kSection, "network_port", 9100, 1, 65535));
  settings.connect_timeout =
      std::chrono::seconds(config.get_int(kSection, "network_timeout", 5, 1, 300));
  return std::make_unique<escpos::NetworkConnection>(std::move(settings));
}

std::unique_ptr<escpos::Connection> preview_connection(
    const Config& config, std::shared_ptr<escpos_preview::PreviewStore>& store) {
  std::optional<std::filesystem::path> folder;
  if (std::string path = config.get(kSection, "preview_folder", ""); !path.empty()) folder = path;
  store = std::make_shared<escpos_preview::PreviewStore>(escpos_preview::StoreLimits{}, folder);
  escpos_preview::Options options;
  options.dots = escpos::Profile{}.dots;
  options.font_dir = preview_font_dir();
  return std::make_unique<escpos_preview::PreviewConnection>(store, std::move(options));
}

// The configured connection; null when the system lacks what it needs
// (the notice is printed then). `store` is set for the preview printer.
std::unique_ptr<escpos::Connection> configured_connection(
    const Config& config, const Facilities& facilities,
    std::shared_ptr<escpos_preview::PreviewStore>& store) {
  const std::string device_type = config.get(kSection, "device_type", "");
  if (device_type == "serial") return serial_connection(config, *facilities.serial);
  if (device_type == "network") return network_connection(config);
  if (device_type == "preview") return preview_connection(config, store);
  if (device_type == "win32") {
    if (facilities.spooler == nullptr) {
      std::cout << "ESCPOS: the ESC/POS printer library for the Windows spooler "
                   "(device_type win32): library not installed"
                << std::endl;
      return nullptr;
    }
    return spooler_connection(config, *facilities.spooler);
  }
  return usb_connection(*facilities.usb);
}

// With journal_folder, the history is kept there and taken back now. A
// folder that cannot be written is said on standard output and in the log,
// and the history is then kept in memory only.
void keep_journal(const Config& config, ESCPOSDriver& driver) {
  const std::string folder = config.get(kSection, "journal_folder", "");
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

void register_escpos_driver(PluginContext& context) {
  const Facilities& facilities = context.facilities;
  std::shared_ptr<escpos_preview::PreviewStore> store;
  std::unique_ptr<escpos::Connection> connection =
      configured_connection(context.config, facilities, store);
  if (!connection) return;

  const std::chrono::seconds retry_window(
      context.config.get_int(kSection, "retry_window", 120, 0, 24 * 3600));
  auto driver = make_driver<ESCPOSDriver>(
      std::move(connection),
      ESCPOSDriver::Environment{&context.config, facilities.network, retry_window});
  context.drivers.add("escpos", driver);
  // Once registered: the jobs it takes back may start the worker.
  keep_journal(context.config, *driver);

  context.app.jsonrpc_route("/hw_proxy/print_xml_receipt", [driver](const http::Request& request) {
    check_receipt_body(request);
    const Json& markup = http::require_param(request.params(), "receipt");
    if (!driver->push_task("receipt", rewrite_ean13(markup.get<std::string>()))) {
      return queue_full_reply();
    }
    return http::jsonrpc_reply(true);
  });

  context.app.jsonrpc_route(
      "/hw_proxy/default_printer_action", [driver](const http::Request& request) {
        check_receipt_body(request);
        const Json& data = http::require_param(request.params(), "data");
        // Any other action, whatever its type, does nothing.
        const Json& action = data.at("action");
        if (action == "print_receipt") {
          return http::jsonrpc_reply(
              run_printer_action(*driver, "receipt_jpeg", data.at("receipt").get<std::string>()));
        }
        if (action == "cashbox")
          return http::jsonrpc_reply(run_printer_action(*driver, "open_cashbox"));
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

  context.app.jsonrpc_route("/hw_proxy/open_cashbox", [driver](const http::Request&) {
    if (!driver->push_task("open_cashbox")) return queue_full_reply();
    return http::jsonrpc_reply(true);
  });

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

  register_receipt_pages(context.app, store, facilities.templates,
                         context.config.get(kSection, "device_type", ""), context.drivers);
}

}  // namespace tillport::plugins
