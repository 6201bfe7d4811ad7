#include "plugins/telium_driver.h"

#include "base/text.h"
#include "core/http_form.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "device/numbers.h"
#include "platform/serial.h"
#include "plugins/client_params.h"
#include "plugins/device_log.h"
#include "plugins/device_metrics.h"

namespace tillport::plugins {

namespace {

namespace pt = payment_terminal;

constexpr const char* kSection = "telium_driver";

constexpr const char* kLoggerName = "tillport.plugins.telium_driver";

logging::Logger& plugin_logger() { return logging::get_logger(kLoggerName); }

// The library's lines, in the plugin's logger.
device::Log& plugin_log() {
  static DeviceLog log(kLoggerName);
  return log;
}

// The form's price: a decimal number written as text, blanks around it
// allowed; absent or empty is 0.0. Anything else is refused before a
// payment is queued.
double parse_price(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty()) return 0.0;
  const std::optional<double> price = device::parse_decimal_number(*text);
  if (!price) {
    throw http::HttpError(400, "price: '" + device::printable(*text) + "' is not a number");
  }
  return *price;
}

// The request's payment_info, the JSON text of the payment info. A request
// that lacks it, or gives something else than a text, is the client's
// mistake: answered 400 with the reason, nothing sent to the terminal.
std::string payment_info_of(const http::Request& request) {
  const Json& info = client_param(request, "payment_info");
  if (!info.is_string()) {
    throw http::HttpError(400, "payment_info must be a text holding the payment info as JSON");
  }
  return info.get<std::string>();
}

}  // namespace

TeliumDriver::TeliumDriver(Key key, const pt::ConfigurationMap& config, pt::Environment environment)
    : ThreadDriver(key), pt::Driver(config, environment) {
  add_operation("transaction_start",
                [this](const Json& data) { transaction_start(data.get<std::string>()); });
}

DriverStatus TeliumDriver::get_status(const Json& /*params*/) { return pt::Driver::get_status(); }

Json TeliumDriver::get_vendor_product() const { return vendor_product(); }

nlohmann::json TeliumDriver::get_payment_info_from_price(double price,
                                                         const std::string& payment_mode) {
  // nlohmann::json keeps its keys sorted: amount, currency_iso, payment_mode.
  return nlohmann::json{{"amount", price}, {"payment_mode", payment_mode}, {"currency_iso", "EUR"}};
}

pt::ConfigurationMap telium_configuration_map(const Config& config) {
  if (!config.has_section(kSection)) {
    throw ConfigError(std::string("The configuration has no section [") + kSection + "]");
  }
  pt::ConfigurationMap map;
  std::string device_name = config.get(kSection, "device_name");
  const long long rate = config.get_int(kSection, "device_rate", 0, 4'000'000);
  if (!device_name.empty()) map.emplace(pt::kDeviceNameKey, std::move(device_name));
  if (rate != 0) map.emplace(pt::kDeviceRateKey, std::to_string(rate));
  return map;
}

void register_telium_driver(PluginContext& context) {
  const pt::ConfigurationMap map = telium_configuration_map(context.config);
  auto driver =
      make_driver<TeliumDriver>(map, pt::Environment{context.facilities.serial, &plugin_log(), {}});
  context.drivers.add("telium", driver);

  context.app.jsonrpc_route(
      "/hw_proxy/payment_terminal_transaction_start", [driver](const http::Request& request) {
        logging::Logger& log = plugin_logger();
        log.debug("Telium: Call payment_terminal_transaction_start");
        const std::string payment_info = payment_info_of(request);
        log.debug("Telium: payment_info=" + device::printable(payment_info));
        // The whole exchange runs here: the client waits for its outcome.
        bool result = false;
        try {
          result = driver->transaction_start(payment_info);
        } catch (const nlohmann::json::exception& e) {
          device_metrics::count_payment("invalid");
          throw http::HttpError(400, std::string("payment_info is not JSON: ") + e.what());
        } catch (const pt::PaymentInfoError& e) {
          device_metrics::count_payment("invalid");
          throw http::HttpError(400, e.what());
        }
        device_metrics::count_payment(result ? "accepted" : "not_accepted");
        log.debug(std::string("Telium: result of transation_start=") + (result ? "true" : "false"));
        return http::jsonrpc_reply(result);
      });

  const std::filesystem::path templates = context.facilities.templates;
  // The page shows the test form; its post starts the payment.
  context.app.action_page(
      "/telium_status.html",
      [templates](const http::Request&) {
        return http::text_response(
            200, render_page(templates, "telium_status.html", nlohmann::json{{"started", false}}),
            "text/html; charset=utf-8");
      },
      [driver, templates](const http::Request& request) {
        const double price = parse_price(http::form_value(request, "price"));
        const std::optional<std::string> mode = http::request_value(request, "payment_mode");
        if (!mode) throw http::HttpError(400, "The form has no payment_mode");
        const nlohmann::json info = TeliumDriver::get_payment_info_from_price(price, *mode);
        // A mode that is not UTF-8 is queued all the same, its odd bytes
        // replaced: the terminal's driver refuses it as it refuses any
        // other unknown mode.
        const std::string text =
            info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        plugin_logger().debug("Telium status info=" + device::printable(text));
        // Rendered before queueing, so that a page that fails starts no
        // payment.
        std::string page =
            render_page(templates, "telium_status.html", nlohmann::json{{"started", true}});
        if (!driver->push_task("transaction_start", text)) return queue_full_reply();
        return http::text_response(200, std::move(page), "text/html; charset=utf-8");
      });
}

}  // namespace tillport::plugins
