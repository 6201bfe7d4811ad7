/*
 * Counts device outcomes in the global metrics registry. The counting functions reach it through
 * registry(), whose first call describes the three counters, so callers need no set-up step.
 */
#include "plugins/device_metrics.h"

#include <string>

#include "base/metrics.h"

namespace tillport::plugins::device_metrics {

namespace {

metrics::Registry& registry() {
  // A local static is initialised once even when several threads arrive together, so the
  // descriptions are in place before the first count.
  static metrics::Registry& described = []() -> metrics::Registry& {
    auto& r = metrics::global();
    r.describe("tillport_scale_readings_total", metrics::Type::counter,
               "Polls of the scale, by outcome.");
    r.describe("tillport_payment_transactions_total", metrics::Type::counter,
               "Payments sent to the payment terminal, by outcome.");
    r.describe("tillport_opcua_writes_total", metrics::Type::counter,
               "OPC UA write commands by outcome, and write requests that failed whole.");
    return r;
  }();
  return described;
}

}  // namespace

void count_scale_reading(std::string_view outcome) {
  registry().count("tillport_scale_readings_total", {{"outcome", std::string(outcome)}});
}

void count_payment(std::string_view outcome) {
  registry().count("tillport_payment_transactions_total", {{"outcome", std::string(outcome)}});
}

void count_opcua_writes(std::string_view outcome, std::size_t commands) {
  // Returns before the registry is touched, so zero commands do not create a series for that
  // outcome.
  if (commands == 0) return;
  registry().count("tillport_opcua_writes_total", {{"outcome", std::string(outcome)}},
                   static_cast<double>(commands));
}

}  // namespace tillport::plugins::device_metrics
