// What the device plugins count for the metrics page (base/metrics.h):
//   tillport_scale_readings_total{outcome}        "answered", "failed", "connection_lost"
//   tillport_payment_transactions_total{outcome}  "accepted", "not_accepted", "invalid"
//   tillport_opcua_writes_total{outcome}          per command "ok" or "failed";
//                                                 "request_failed" per global_error
// Threads: any, at once.
#pragma once

#include <cstddef>
#include <string_view>

namespace tillport::plugins::device_metrics {

void count_scale_reading(std::string_view outcome);
void count_payment(std::string_view outcome);
void count_opcua_writes(std::string_view outcome, std::size_t commands = 1);

}  // namespace tillport::plugins::device_metrics
