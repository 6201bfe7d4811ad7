/*
 * Registers callbacks that read the process and the drivers on demand, and the route that renders
 * them all as text. Each callback builds its samples afresh when the metrics registry runs it, so
 * nothing measured is stored here. The driver callbacks keep a pointer to the live driver
 * registry, while the process ones take a new reading each time. With metrics off, registration
 * stops before any source or route is added.
 */
#include "views/metrics_view.h"

#include <array>
#include <chrono>
#include <string_view>

#include "base/metrics.h"
#include "platform/process_stats.h"
#include "plugins/base_driver.h"

namespace tillport::views {

namespace {

using metrics::Sample;
using metrics::Type;

// The words a driver's status takes; a gauge for each, so that an alert can
// ask for "disconnected" without knowing the one shown before.
constexpr std::array<std::string_view, 4> kStatusWords = {"connected", "connecting", "disconnected",
                                                          "error"};

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void add_process_sources(metrics::Registry& r, const std::string& version) {
  // Wraps a picker of one field into a source with a single unlabelled sample. Every source takes
  // its own process_stats() reading, so two values of one scrape can be from slightly different
  // moments.
  auto stat = [](auto pick) {
    return [pick] { return std::vector<Sample>{{{}, pick(platform::process_stats())}}; };
  };
  using Stats = platform::ProcessStats;
  r.add_source("tillport_process_start_time_seconds",
               "When the service started, in seconds since the epoch.",
               stat([](const Stats& s) { return s.start_time; }));
  r.add_source("tillport_process_resident_memory_bytes", "Memory the service holds (resident).",
               stat([](const Stats& s) { return double(s.resident_bytes); }));
  r.add_source("tillport_process_open_fds", "File descriptors the service holds open.",
               stat([](const Stats& s) { return double(s.open_descriptors); }));
  r.add_source("tillport_process_threads", "Threads of the service.",
               stat([](const Stats& s) { return double(s.threads); }));
  r.add_source("tillport_build_info", "The service's version, as a label; always 1.", [version] {
    return std::vector<Sample>{{{{"version", version}}, 1}};
  });
}

void add_device_sources(metrics::Registry& r, const plugins::DriverRegistry& drivers) {
  // The callbacks copy this pointer and walk the registry when they run, long after this function
  // has returned.
  const plugins::DriverRegistry* all = &drivers;
  r.add_source(
      "tillport_device_status", "1 for a driver's current status word, 0 for the others.", [all] {
        std::vector<Sample> samples;
        // Asked as status_json asks them: at once, within its deadline.
        for (const auto& [key, status] : all->statuses(plugins::Json::object())) {
          const std::string& now = status.status;
          bool listed = false;
          // One sample per known word: "connecting" gives 0, 1, 0, 0 in the order of kStatusWords.
          for (std::string_view word : kStatusWords) {
            listed |= now == word;
            samples.push_back(
                {{{"driver", key}, {"status", std::string(word)}}, now == word ? 1.0 : 0.0});
          }
          // A word outside the list gets a series of its own; without it the driver would show
          // only zeros.
          if (!listed) samples.push_back({{{"driver", key}, {"status", now}}, 1});
        }
        return samples;
      });
  r.add_source(
      "tillport_device_status_changes_total", "Times a driver's recorded status word changed.",
      [all] {
        std::vector<Sample> samples;
        for (const auto& [key, driver] : all->entries()) {
          samples.push_back({{{"driver", key}}, double(driver->status_changes())});
        }
        return samples;
      },
      Type::counter);
  // Makes the length source (false) or the age source (true). The flag is copied because the
  // returned callback runs after this lambda has ended.
  auto queues = [all](bool age) {
    return [all, age] {
      std::vector<Sample> samples;
      for (const auto& [key, driver] : all->entries()) {
        // Only a ThreadDriver has a queue to read; other drivers give no sample, which differs
        // from an empty queue's 0.
        const auto* worker = dynamic_cast<const plugins::ThreadDriver*>(driver.get());
        if (worker == nullptr) continue;
        if (!age) {
          samples.push_back({{{"driver", key}}, double(worker->queued_tasks())});
        } else {
          // Read once, so that the test and the subtraction see the same value even if the queue
          // moves meanwhile.
          const auto oldest = worker->oldest_queued();
          // The system clock can be set back: queued at 100.0 and read at 97.5 gives 0, not -2.5.
          samples.push_back(
              {{{"driver", key}}, oldest ? std::max(0.0, now_seconds() - *oldest) : 0});
        }
      }
      return samples;
    };
  };
  r.add_source("tillport_driver_queue_length",
               "Tasks waiting in a driver's queue (for a printer: "
               "jobs not yet printing).",
               queues(false));
  r.add_source("tillport_driver_oldest_waiting_seconds",
               "How long the oldest task in a driver's queue has waited; 0 when none waits.",
               queues(true));
}

}  // namespace

void register_metrics(http::App& app, const plugins::DriverRegistry& drivers, std::string version,
                      bool enabled) {
  auto& registry = metrics::global();
  // Off, nothing is counted either: the requests pay nothing for it.
  registry.set_enabled(enabled);
  if (!enabled) return;
  add_process_sources(registry, version);
  add_device_sources(registry, drivers);
  app.route("/metrics", {"GET"}, [&registry](const http::Request&) {
    return http::text_response(200, registry.render(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace tillport::views
