#include "plugins/telium_driver.h"

#include <charconv>
#include <cmath>

#include "base/log_text.h"
#include "core/http_form.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "platform/serial.h"

namespace tillport::plugins {

namespace {

namespace pt = payment_terminal;

constexpr const char* kSection = "telium_driver";

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.telium_driver"); }

// The library's lines, in the plugin's logger.
class PluginLog final : public pt::Log {
 public:
  bool enabled_for(Level level) const override { return plugin_logger().enabled_for(to(level)); }
  void write(Level level, std::string_view line) override { plugin_logger().log(to(level), line); }

 private:
  static logging::Level to(Level level) {
    switch (level) {
      case Level::debug:
        return logging::Level::debug;
      case Level::info:
        return logging::Level::info;
      case Level::warning:
        return logging::Level::warning;
      case Level::error:
        return logging::Level::error;
    }
    return logging::Level::error;
  }
};

pt::Log& plugin_log() {
  static PluginLog log;
  return log;
}

// The form's price: a decimal number written as text, blanks around it
// allowed; absent or empty is 0.0. Anything else is refused before a
// payment is queued.
double parse_price(const std::optional<std::string>& text) {
  std::string_view value = text ? std::string_view(*text) : std::string_view();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return 0.0;
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  double price = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), price);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(price)) {
    throw http::HttpError(400, "price: '" + pt::printable(*text) + "' is not a number");
  }
  return price;
}

}  // namespace

TeliumDriver::TeliumDriver(Key key, const pt::ConfigurationMap& config, pt::Environment environment)
    : ThreadDriver(key), pt::Driver(config, environment) {
  add_operation("transaction_start",
                [this](const Json& data) { transaction_start(data.get<std::string>()); });
}

DriverStatus TeliumDriver::get_status(const Json& /*params*/) {
  pt::TerminalStatus status = pt::Driver::get_status();
  return DriverStatus{std::move(status.status), std::move(status.messages)};
}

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
        const Json& info = http::require_param(request.params(), "payment_info");
        if (!info.is_string()) throw Error("payment_info should be JSON text");
        const std::string& payment_info = info.get_ref<const std::string&>();
        log.debug("Telium: payment_info=" + text::loggable(payment_info));
        // The whole exchange runs here: the client waits for its outcome.
        const bool result = driver->transaction_start(payment_info);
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
        plugin_logger().debug("Telium status info=" + text::loggable(text));
        // Rendered before queueing, so that a page that fails starts no
        // payment.
        std::string page =
            render_page(templates, "telium_status.html", nlohmann::json{{"started", true}});
        if (!driver->push_task("transaction_start", text)) return queue_full_reply();
        return http::text_response(200, std::move(page), "text/html; charset=utf-8");
      });
}

}  // namespace tillport::plugins
