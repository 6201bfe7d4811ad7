// GET /metrics: the service's metrics in Prometheus's text format (version
// 0.0.4), for a shop's monitoring to scrape: the process (start time,
// memory, descriptors, threads, version), the HTTP layer (counted where it
// runs), and the devices (each driver's status word, its changes, its
// queue), read from the registry at each scrape.
//
// `drivers` must outlive `app`'s serving; `version` is the build's.
// Registers nothing when `enabled` is false (the route then answers 404).
#pragma once

#include <string>

#include "core/http_app.h"
#include "plugins/registry.h"

namespace tillport::views {

void register_metrics(http::App& app, const plugins::DriverRegistry& drivers, std::string version,
                      bool enabled);

}  // namespace tillport::views
