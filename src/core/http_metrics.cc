/*
 * Turns events of the HTTP layer into series of the global metrics registry. The count functions
 * and connection_opened() reach it through registry(), which describes the metrics on first use.
 * Requests go through handles cached per thread, while refusals pass their labels by name each
 * time. Open connections are an atomic that the registry reads through a callback; each
 * connection_opened() needs exactly one connection_closed(), or the number drifts.
 */
#include "core/http_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/metrics.h"

namespace tillport::http::metrics {

namespace {

using tillport::metrics::Type;

constexpr std::array kMethods = {"GET", "POST", "PUT", "HEAD", "OPTIONS", "DELETE", "PATCH"};

std::atomic<std::int64_t> open_connections{0};

// Gives back the literal, not the caller's view, so the result outlives the request and can stay
// in the cached keys of count_request(). The comparison is exact: "get" counts as "other".
std::string_view method_label(std::string_view method) {
  for (std::string_view known : kMethods) {
    if (method == known) return known;
  }
  return "other";
}

// Described once, before the first count.
tillport::metrics::Registry& registry() {
  // A function static is initialised once even when several threads arrive together; the late ones
  // wait until the descriptions are complete.
  static tillport::metrics::Registry& described = []() -> tillport::metrics::Registry& {
    auto& r = tillport::metrics::global();
    r.describe("tillport_http_requests_total", Type::counter,
               "HTTP requests answered, by route pattern, method and status code.");
    r.describe(
        "tillport_http_request_duration_seconds", Type::histogram,
        "Time from a request read whole to its answer, by route pattern.",
        {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    r.describe("tillport_http_cross_site_refusals_total", Type::counter,
               "Requests refused as made by another site's page, by reason.");
    r.describe("tillport_http_refused_connections_total", Type::counter,
               "Connections closed at once because a connection limit was reached.");
    r.add_source("tillport_http_open_connections", "Connections open now, on every port.", [] {
      return std::vector<tillport::metrics::Sample>{
          {{}, static_cast<double>(open_connections.load(std::memory_order_relaxed))}};
    });
    return r;
  }();
  return described;
}

}  // namespace

void count_request(std::string_view route, std::string_view method, int status, double seconds) {
  auto& r = registry();
  // A thread's own handles, by route pattern (its text lives as long as the
  // route table), method and status: after the first request of a kind the
  // count is a table look-up and two additions under the thread's own lock.
  struct Key {
    // Compared by address, not by text. Two patterns must therefore not start at the same address,
    // since the length is not part of the key.
    const char* route;
    std::string_view method;
    int status;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      // Hashing the method's address agrees with the comparison by text only because
      // method_label() returns the same pointer for the same label.
      return std::hash<const void*>()(k.route) ^ (std::hash<int>()(k.status) << 1) ^
             (std::hash<const void*>()(k.method.data()) << 2);
    }
  };
  struct Handles {
    tillport::metrics::Registry::Handle requests, duration;
  };
  // Being thread_local, the map is searched and filled without a lock. Entries are not removed, so
  // it grows with the distinct routes, labels and statuses this thread has seen.
  thread_local std::unordered_map<Key, Handles, KeyHash> handles;
  const std::string_view label = method_label(method);
  const Key key{route.data(), label, status};
  auto found = handles.find(key);
  if (found == handles.end()) {
    const std::string route_text(route);
    // The duration is labelled by route alone: a GET answered 200 and a POST answered 404 on one
    // route have separate entries here but ask for the same duration series.
    found = handles
                .emplace(key, Handles{r.handle("tillport_http_requests_total",
                                               {{"route", route_text},
                                                {"method", std::string(label)},
                                                {"code", std::to_string(status)}}),
                                      r.handle("tillport_http_request_duration_seconds",
                                               {{"route", route_text}})})
                .first;
  }
  r.count(found->second.requests);
  r.observe(found->second.duration, seconds);
}

void count_refusal(std::string_view reason) {
  registry().count("tillport_http_cross_site_refusals_total", {{"reason", std::string(reason)}});
}

void count_refused_connection(std::string_view limit) {
  registry().count("tillport_http_refused_connections_total", {{"limit", std::string(limit)}});
}

void connection_opened() {
  registry();  // the source is there before the first scrape
  open_connections.fetch_add(1, std::memory_order_relaxed);
}

void connection_closed() { open_connections.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tillport::http::metrics
