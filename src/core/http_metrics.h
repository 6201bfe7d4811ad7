// What the HTTP layer counts for the metrics page (base/metrics.h, the
// service's registry): requests by route pattern, method and status; their
// handling time by route pattern; requests refused as cross-site, by
// reason; connections open and refused by the limits.
//
// Route patterns, not paths: an exact route is its path, a prefix route its
// prefix followed by "*", and every path no route takes is "unknown", so a
// client sending made-up paths makes no new series. Methods outside the
// usual few count as "other".
//
// Threads: any, at once; nothing here takes a lock shared by all requests.
#pragma once

#include <cstdint>
#include <string_view>

namespace tillport::http::metrics {

inline constexpr std::string_view kUnknownRoute = "unknown";

void count_request(std::string_view route, std::string_view method, int status, double seconds);
void count_refusal(std::string_view reason);
// A connection turned away by a limit: "total" or "per_address".
void count_refused_connection(std::string_view limit);
// A connection admitted, and one that ended: tillport_http_open_connections.
void connection_opened();
void connection_closed();

}  // namespace tillport::http::metrics
