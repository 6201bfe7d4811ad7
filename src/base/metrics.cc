/*
 * Counts go into per-thread shards, which render() and value() add up together with retired_, the
 * sum left by threads that have ended. The registry keeps plain pointers to the shards, while each
 * thread owns its own and hands the numbers over through retire() when it ends. Locks nest in one
 * order: live_mutex, then a registry's mutex_, then shard mutexes; code that holds a shard's mutex
 * must not ask for either of the others. render() merges into a shard of its own first and formats
 * from that copy, so counting threads are held up only while their shard is merged.
 */
#include "base/metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace tillport::metrics {

namespace {

// A series' key within its family: the labels, each "name=value", joined
// by a byte no label holds.
std::string series_key(const Labels& labels) {
  // The labels {code, 200} give "code\x1f200\x1e". The order of the labels is part of the key: the
  // same pairs in another order make a separate series, so callers must keep to one order.
  std::string key;
  for (const auto& [name, value] : labels) {
    key += name;
    key += '\x1f';
    key += value;
    key += '\x1e';
  }
  return key;
}

// Undoes series_key(), one pair per turn: the name ends at \x1f, the value at the \x1e after it,
// and both are cut off the front. An empty key gives no labels.
Labels labels_of(std::string_view key) {
  Labels labels;
  while (!key.empty()) {
    const auto name_end = key.find('\x1f');
    const auto value_end = key.find('\x1e', name_end);
    labels.emplace_back(std::string(key.substr(0, name_end)),
                        std::string(key.substr(name_end + 1, value_end - name_end - 1)));
    key.remove_prefix(value_end + 1);
  }
  return labels;
}

// `extra` goes last and may be null; the histogram lines use it for their "le" label, as in
// {code="200",le="0.5"}. With neither labels nor extra the braces are left out as well.
std::string label_text(const Labels& labels, const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && extra == nullptr) return "";
  std::string text = "{";
  bool first = true;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!first) text += ',';
    first = false;
    text += name + "=\"" + escape_label(value) + "\"";
  };
  for (const auto& [name, value] : labels) add(name, value);
  if (extra != nullptr) add(extra->first, extra->second);
  return text + "}";
}

// Unlike a label value, help text stands outside quotes, so double quotes stay as they are.
std::string escape_help(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* type_name(Type type) {
  switch (type) {
    case Type::counter:
      return "counter";
    case Type::gauge:
      return "gauge";
    case Type::histogram:
      return "histogram";
  }
  return "untyped";
}

// Ids are handed out once and not reused. A thread may still hold a shard of a registry that is
// gone, and a new registry at the same address must not be taken for it.
std::atomic<unsigned long> next_registry_id{1};

}  // namespace

namespace {

// The registries alive, by id: a thread that ends hands its shards to
// those still there. Taken at a registry's birth and death and at a
// counting thread's end only.
Mutex live_mutex;
// A function's static, so the map exists by the time the first registry, perhaps itself a global,
// registers.
std::unordered_map<unsigned long, Registry*>& live_registries() TILLPORT_REQUIRES(live_mutex) {
  static std::unordered_map<unsigned long, Registry*> live;
  return live;
}

}  // namespace

struct Registry::Family {
  Type type = Type::counter;
  std::string help;
  std::vector<double> buckets;
};

// One series' numbers in one shard.
struct Registry::Series {
  // For a histogram, value() reports `observations` instead of this sum.
  double value = 0;                   // counter total, gauge value, histogram sum
  // Each slot holds only the observations that fell into that bucket; render() makes them
  // cumulative. Empty for counters, which is how value() tells the two apart.
  std::vector<std::uint64_t> counts;  // histogram: one per bucket, then +Inf
  std::vector<double> bounds;         // histogram: the buckets' upper bounds
  std::uint64_t observations = 0;
};

struct Registry::Shard {
  Mutex mutex;
  // family name -> series key -> numbers
  std::unordered_map<std::string, std::unordered_map<std::string, Registry::Series>> series
      TILLPORT_GUARDED_BY(mutex);
};

namespace {

// Each thread's shards, one per registry it counted in; handed back to
// their registries when the thread ends.
struct ThreadShards {
  // Owns the shards. The id, not a pointer, names the registry, because the registry may die
  // before the thread does.
  std::vector<std::pair<unsigned long, std::unique_ptr<Registry::Shard>>> entries;
  ~ThreadShards();
};

thread_local ThreadShards thread_shards;

// Adds what `from` holds into `into`. The caller holds both mutexes.
void merge(std::unordered_map<std::string, std::unordered_map<std::string, Registry::Series>>& into,
           const std::unordered_map<std::string, std::unordered_map<std::string, Registry::Series>>&
               from) {
  for (const auto& [family, series] : from) {
    auto& target = into[family];
    for (const auto& [key, numbers] : series) {
      Registry::Series& sum = target[key];
      sum.value += numbers.value;
      sum.observations += numbers.observations;
      // A series new to `into` has no slots yet: it takes its size and bounds from the first
      // histogram numbers merged, and the added slots start at zero.
      if (sum.counts.size() < numbers.counts.size()) {
        sum.counts.resize(numbers.counts.size());
        sum.bounds = numbers.bounds;
      }
      for (std::size_t i = 0; i < numbers.counts.size(); ++i) sum.counts[i] += numbers.counts[i];
    }
  }
}

}  // namespace

Registry::Registry() : retired_(std::make_unique<Shard>()), id_(next_registry_id++) {
  MutexLock lock(live_mutex);
  live_registries()[id_] = this;
}

// Waits for a thread that is just handing over its shards; threads that end later no longer find
// the id and simply free theirs.
Registry::~Registry() {
  MutexLock lock(live_mutex);
  live_registries().erase(id_);
}

ThreadShards::~ThreadShards() {
  // Held over the whole hand-over, so that no registry found here can be destroyed during
  // retire(). The shards are freed after this body, when the registries have dropped their
  // pointers.
  MutexLock lock(live_mutex);
  for (auto& [id, shard] : entries) {
    auto found = live_registries().find(id);
    if (found != live_registries().end()) found->second->retire(*shard);
  }
}

// Only the first call of a thread for this registry takes mutex_; later ones find the shard in the
// thread's own table, which needs no lock.
Registry::Shard& Registry::own_shard() {
  for (auto& [id, shard] : thread_shards.entries) {
    if (id == id_) return *shard;
  }
  auto shard = std::make_unique<Shard>();
  Shard* raw = shard.get();
  {
    MutexLock lock(mutex_);
    shards_.push_back(raw);
  }
  thread_shards.entries.emplace_back(id_, std::move(shard));
  return *raw;
}

void Registry::retire(Shard& shard) {
  // Covers both the merge and the removal. A reader holding mutex_ therefore sees these counts
  // once, in the shard or in retired_, not twice and not missing.
  MutexLock lock(mutex_);
  {
    MutexLock from(shard.mutex);
    MutexLock into(retired_->mutex);
    merge(retired_->series, shard.series);
  }
  shards_.erase(std::remove(shards_.begin(), shards_.end(), &shard), shards_.end());
}

void Registry::describe(std::string name, Type type, std::string help,
                        std::vector<double> buckets) {
  MutexLock lock(mutex_);
  // try_emplace keeps the first description, so buckets cannot change under series that already
  // have their slots.
  families_.try_emplace(std::move(name), Family{type, std::move(help), std::move(buckets)});
}

void Registry::add_source(std::string name, std::string help,
                          std::function<std::vector<Sample>()> source, Type type) {
  MutexLock lock(mutex_);
  // `name` is copied here because the next line moves it. The source is added even if the family
  // exists; render() joins the samples of sources that share a name.
  families_.try_emplace(name, Family{type, std::move(help), {}});
  sources_.emplace_back(std::move(name), std::move(source));
}

void Registry::count(std::string_view family, const Labels& labels, double by) {
  // Relaxed is enough: the flag guards no other data, and a count racing with the switch may go
  // either way.
  if (!enabled_.load(std::memory_order_relaxed)) return;
  Shard& shard = own_shard();
  MutexLock lock(shard.mutex);
  shard.series[std::string(family)][series_key(labels)].value += by;
}

Registry::Handle Registry::handle(std::string_view family, const Labels& labels) {
  Shard& shard = own_shard();
  const std::string key = series_key(labels);
  std::vector<double> bounds;
  bool histogram = false;
  {
    // The bounds are copied and mutex_ released before the shard is locked below, so this path
    // never holds both.
    MutexLock registry(mutex_);
    auto described = families_.find(family);
    if (described != families_.end()) {
      histogram = described->second.type == Type::histogram;
      bounds = described->second.buckets;
    }
  }
  MutexLock lock(shard.mutex);
  auto found = shard.series[std::string(family)].try_emplace(key).first;
  Series& series = found->second;
  // Gives a histogram one slot per bound and one for +Inf, before anything is observed; slots that
  // exist keep their counts.
  if (histogram && series.counts.empty()) {
    series.bounds = std::move(bounds);
    series.counts.resize(series.bounds.size() + 1);
  }
  // The pointer stays good while the shard lives: an unordered_map does not move its elements when
  // it grows, and no series is erased.
  return {&shard, &series};
}

void Registry::count(Handle handle, double by) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  MutexLock lock(handle.shard->mutex);
  handle.series->value += by;
}

void Registry::observe(Handle handle, double value) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  MutexLock lock(handle.shard->mutex);
  Series& series = *handle.series;
  // Finds the first bound not below the value, so a bound belongs to its own bucket. With bounds
  // 0.1, 0.5 and 1, the value 0.5 goes to slot 1 and 2 goes to slot 3, the +Inf one.
  const auto at = std::lower_bound(series.bounds.begin(), series.bounds.end(), value);
  ++series.counts[static_cast<std::size_t>(at - series.bounds.begin())];
  ++series.observations;
  series.value += value;
}

void Registry::observe(std::string_view family, const Labels& labels, double value) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  // Going through handle() makes sure the series has its bucket slots.
  observe(handle(family, labels), value);
}

double Registry::value(std::string_view family, const Labels& labels) const {
  const std::string key = series_key(labels);
  double total = 0;
  // The analysis is off because it cannot see that the callers below hold the mutex of the shard
  // they pass.
  auto add = [&](const Shard& shard) TILLPORT_NO_THREAD_SAFETY_ANALYSIS {
    auto f = shard.series.find(std::string(family));
    if (f == shard.series.end()) return;
    auto s = f->second.find(key);
    if (s == f->second.end()) return;
    total += s->second.counts.empty() ? s->second.value : double(s->second.observations);
  };
  // Kept to the end, so that no ending thread moves its counts from a shard to retired_ between
  // the two reads. Sources are not asked.
  MutexLock lock(mutex_);
  for (Shard* shard : shards_) {
    MutexLock shard_lock(shard->mutex);
    add(*shard);
  }
  MutexLock retired_lock(retired_->mutex);
  add(*retired_);
  return total;
}

std::string Registry::render() const {
  std::map<std::string, Family, std::less<>> families;
  std::vector<std::pair<std::string, std::function<std::vector<Sample>()>>> sources;
  Shard sum;
  {
    MutexLock lock(mutex_);
    families = families_;
    sources = sources_;
    MutexLock into(sum.mutex);
    for (Shard* shard : shards_) {
      // Taken shard by shard: the totals are exact for each shard, but not a picture of one single
      // instant over all threads.
      MutexLock from(shard->mutex);
      merge(sum.series, shard->series);
    }
    MutexLock from(retired_->mutex);
    merge(sum.series, retired_->series);
  }
  // The sources run without the registry's lock: they may count.
  std::map<std::string, std::vector<Sample>> sampled;
  for (const auto& [name, source] : sources) {
    auto samples = source();
    // Makes the entry even when the source gives no samples, so the family's HELP and TYPE lines
    // still appear.
    auto& into = sampled[name];
    into.insert(into.end(), std::make_move_iterator(samples.begin()),
                std::make_move_iterator(samples.end()));
  }

  MutexLock lock(sum.mutex);
  std::map<std::string, bool> names;
  for (const auto& [name, family] : families) names[name] = true;
  for (const auto& [name, series] : sum.series) names[name] = true;

  std::string out;
  for (const auto& [name, unused] : names) {
    auto described = families.find(name);
    // A family nobody described gets the defaults: a counter with empty help, for which its name
    // is written.
    const Family family = described != families.end() ? described->second : Family{};
    auto counted = sum.series.find(name);
    auto samples = sampled.find(name);
    const bool any =
        (counted != sum.series.end() && !counted->second.empty()) || samples != sampled.end();
    if (!any) continue;
    out += "# HELP " + name + " " + escape_help(family.help.empty() ? name : family.help) + "\n";
    out += "# TYPE " + name + " " + type_name(family.type) + "\n";
    // Where a family has a source, its samples alone are written, not what was counted under the
    // same name.
    if (samples != sampled.end()) {
      std::vector<Sample> sorted = samples->second;
      // Stable, so samples with equal labels keep the order their sources gave.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
      for (const Sample& sample : sorted) {
        out += name + label_text(sample.labels, nullptr) + " " + format_number(sample.value) + "\n";
      }
      continue;
    }
    // Sorts the hashed series by label. The pointers lead into `sum`, which does not change from
    // here on.
    std::map<Labels, const Series*> ordered;
    for (const auto& [key, series] : counted->second) ordered[labels_of(key)] = &series;
    for (const auto& [labels, series] : ordered) {
      if (family.type != Type::histogram) {
        out += name + label_text(labels, nullptr) + " " + format_number(series->value) + "\n";
        continue;
      }
      std::uint64_t running = 0;
      for (std::size_t i = 0; i <= family.buckets.size(); ++i) {
        // Each line counts everything up to its bound: slots 2, 3, 0, 1 are written as 2, 5, 5, 6.
        // The last turn, past the bounds, is +Inf; a slot the series lacks adds nothing.
        running += i < series->counts.size() ? series->counts[i] : 0;
        const std::pair<std::string, std::string> le{
            "le", i < family.buckets.size() ? format_number(family.buckets[i]) : "+Inf"};
        out += name + "_bucket" + label_text(labels, &le) + " " + std::to_string(running) + "\n";
      }
      out +=
          name + "_sum" + label_text(labels, nullptr) + " " + format_number(series->value) + "\n";
      out += name + "_count" + label_text(labels, nullptr) + " " +
             std::to_string(series->observations) + "\n";
    }
  }
  return out;
}

Registry& global() {
  // Never destroyed: threads may count while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 every whole double is exact and fits a long long: 3.0 gives "3". Infinities and NaN
  // must be gone by now, as the cast cannot take them. 0.25 goes on to to_chars.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  // The shortest text that reads back as the same number.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tillport::metrics
