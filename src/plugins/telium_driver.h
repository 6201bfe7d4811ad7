// The payment terminal: TeliumDriver and the plugin that registers it with
// its two routes.
//
// Payments reach the one terminal from two places: the point-of-sale
// client's JSON route runs its payment on the request's own thread and
// answers with the outcome, and the test page queues a payment on the
// driver's worker. Both use the library's Driver, which runs one payment at
// a time: a payment arriving while another runs is refused at once (result
// false, a warning in the log), never held back to charge later.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "payment_terminal/driver.h"
#include "plugins/base_driver.h"
#include "plugins/plugin.h"

namespace tillport::plugins {

class TeliumDriver : public ThreadDriver, public payment_terminal::Driver {
 public:
  // Made by make_driver<TeliumDriver>(config, environment).
  TeliumDriver(Key key, const payment_terminal::ConfigurationMap& config,
               payment_terminal::Environment environment);

  // The library's status: whether the configured port is listed. Opens
  // nothing; may run while a payment is in progress.
  DriverStatus get_status(const Json& params) override;
  // null until the first get_status, then "telium_image" or false.
  Json get_vendor_product() const override;

  // The payment info of a test payment: `amount` the price, `payment_mode`
  // the mode, `currency_iso` "EUR" (so two decimals apply). Its keys are
  // kept sorted, as the task's JSON text carries them.
  static nlohmann::json get_payment_info_from_price(double price, const std::string& payment_mode);
};

// The driver configuration map of the section [telium_driver]: device_name
// (required, may be empty) and device_rate (required whole number, 0 to
// 4000000), each left out when empty or 0 so the library's default
// applies. Throws ConfigError naming a missing section or key, or quoting a
// value that is not a number.
payment_terminal::ConfigurationMap telium_configuration_map(const Config& config);

// Reads [telium_driver], builds the driver and registers it under "telium"
// with the routes /hw_proxy/payment_terminal_transaction_start and
// /telium_status.html. The client's mistakes are answered 400 with the
// reason, before the terminal is touched: a body without params, no
// payment_info, a payment_info that is not a text holding a JSON object;
// on the page, no payment_mode or a price that is not a number ("+-5").
void register_telium_driver(PluginContext& context);

}  // namespace tillport::plugins
