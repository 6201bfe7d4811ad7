// The service's metrics, as a monitoring system scrapes them (Prometheus's
// text exposition format, version 0.0.4).
//
// A family is described once (name, type, help, buckets); its series are
// made by the first count() or observe() with their label values. Gauges
// whose value lives elsewhere (a queue's length, a driver's status) are
// read at render() time through a source.
//
// Threads. count() and observe() may run on any number of threads at once
// and share no lock: each thread adds into a shard of its own, guarded by
// a mutex that only render() (and the thread's exit) also takes. A thread
// that ends hands its counts to the registry first, so nothing counted is
// lost. describe() and add_source() are for start-up but safe at any time.
// render() from any thread; a source runs on render()'s thread.
//
// Label values are free text (escaped on output); the caller bounds how
// many distinct values a label takes (a route pattern, never a raw path).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace tillport::metrics {

enum class Type { counter, gauge, histogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

// One value of a gauge source.
struct Sample {
  Labels labels;
  double value = 0;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names a family. A histogram takes its upper bounds, ascending (the
  // +Inf bucket is implied). Describing a family again changes nothing.
  void describe(std::string name, Type type, std::string help, std::vector<double> buckets = {});
  // A family (a gauge, or a counter kept elsewhere) whose samples `source`
  // gives at each render().
  void add_source(std::string name, std::string help, std::function<std::vector<Sample>()> source,
                  Type type = Type::gauge);

  // Off, count() and observe() return at once and render() gives only the
  // sources. On from construction. Any thread.
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  // Adds `by` to the counter `family` with `labels`. A family never
  // described renders as a counter with its name for help.
  void count(std::string_view family, const Labels& labels, double by = 1);
  // Adds an observation to the histogram `family` with `labels`.
  void observe(std::string_view family, const Labels& labels, double value);

  // For a hot path that counts the same few series again and again: a
  // series of the calling thread's own, looked up once, then counted with
  // no lookup. Use a handle only on the thread that made it (keep it in a
  // thread_local table), and only while the registry lives.
  struct Shard;
  struct Series;
  struct Handle {
    Shard* shard = nullptr;
    Series* series = nullptr;
  };
  Handle handle(std::string_view family, const Labels& labels);
  void count(Handle handle, double by = 1);
  void observe(Handle handle, double value);

  // Every family with its # HELP and # TYPE lines, in name order, then its
  // series in label order. Families without a series yet are left out,
  // except sources, which are always asked.
  std::string render() const;

  // Counts, as summed over every thread so far, of one series: for tests
  // and benchmarks. 0 for one never counted; a histogram gives its count.
  double value(std::string_view family, const Labels& labels) const;

  struct Family;
  // Internal: merges what an ending thread's shard holds into the
  // registry's own, and forgets the shard.
  void retire(Shard& shard);

 private:
  Shard& own_shard();

  mutable Mutex mutex_;
  std::map<std::string, Family, std::less<>> families_ TILLPORT_GUARDED_BY(mutex_);
  std::vector<Shard*> shards_ TILLPORT_GUARDED_BY(mutex_);
  std::unique_ptr<Shard> retired_ TILLPORT_GUARDED_BY(mutex_);
  std::vector<std::pair<std::string, std::function<std::vector<Sample>()>>> sources_
      TILLPORT_GUARDED_BY(mutex_);
  std::atomic<bool> enabled_{true};
  // This registry's key in each thread's table of shards.
  const unsigned long id_;
};

// The registry of the whole service.
Registry& global();

// A number as the format writes it: integers without a fraction, "+Inf",
// "-Inf", "NaN".
std::string format_number(double value);
// A label value escaped for the format (backslash, double quote, line feed).
std::string escape_label(std::string_view value);

}  // namespace tillport::metrics
