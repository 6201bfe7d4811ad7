#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "base/thread_annotations.h"
#include "core/config.h"
#include "core/logging_format.h"
#include "core/logging_state.h"

namespace tillport::logging {

namespace {

using detail::basic_formatter;
using detail::Formatter;
using detail::Handler;
using detail::kRootName;
using detail::kWarning;
using detail::LoggerSettings;
using detail::LogRecord;
using detail::plain;
using detail::SinkPtr;
using detail::State;

struct Registry {
  Registry() : state(std::make_shared<const State>()), start(std::chrono::system_clock::now()) {}

  mutable Mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers TILLPORT_GUARDED_BY(mutex);
  std::shared_ptr<const State> state TILLPORT_GUARDED_BY(mutex);
  std::vector<Capture*> captures TILLPORT_GUARDED_BY(mutex);

  const std::chrono::system_clock::time_point start;  // for relativeCreated

  std::shared_ptr<const State> snapshot() const {
    MutexLock lock(mutex);
    return state;
  }
};

// Never destroyed: daemon threads may still log while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

thread_local std::optional<std::string> t_thread_name;

const std::string& thread_name() {
  if (!t_thread_name) t_thread_name = detail::default_thread_name();
  return *t_thread_name;
}

void write_line(spdlog::sinks::sink& sink, std::string_view logger, std::string_view line) {
  spdlog::details::log_msg msg(spdlog::string_view_t(logger.data(), logger.size()),
                               spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  sink.log(msg);
  sink.flush();
}

void emit(const Handler& handler, const LogRecord& record) {
  try {
    write_line(*handler.sink, record.name, handler.formatter->format(record));
  } catch (const std::exception& e) {
    // A full disk must not take the service down; say so where it can be seen.
    std::fprintf(stderr, "--- Logging error ---\nhandler %s: %s\n", handler.name.c_str(), e.what());
  }
}

// Where records go when no logger on their way has a handler.
void emit_last_resort(const LogRecord& record) {
  static const SinkPtr sink = plain(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  try {
    write_line(*sink, record.name, record.message);
  } catch (const std::exception&) {
  }
}

void install(std::shared_ptr<const State> state) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.state = std::move(state);
}

}  // namespace

void Logger::log(Level level, std::string_view message) {
  Registry& r = registry();
  const std::shared_ptr<const State> state = r.snapshot();
  const int levelno = static_cast<int>(level);
  if (levelno < state->effective_level(name_)) return;

  const auto now = std::chrono::system_clock::now();
  LogRecord record;
  record.name = name_;
  record.levelno = levelno;
  record.message = message;
  record.created_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  record.relative_created = std::chrono::duration<double, std::milli>(now - r.start).count();
  record.process = detail::current_process_id();
  record.thread = detail::current_thread_ident();
  record.thread_name = thread_name();

  {
    MutexLock lock(r.mutex);
    for (Capture* capture : r.captures) capture->add(Record{name_, level, std::string(message)});
  }

  bool found = false;
  state->walk(name_, [&](const LoggerSettings& settings) {
    for (const auto& handler : settings.handlers) {
      found = true;
      if (levelno >= handler->level) emit(*handler, record);
    }
    return settings.propagate;
  });
  if (!found && levelno >= kWarning) emit_last_resort(record);
}

bool Logger::enabled_for(Level level) const {
  return static_cast<int>(level) >= registry().snapshot()->effective_level(name_);
}

Logger& get_logger(std::string_view name) {
  if (name.empty()) name = kRootName;
  Registry& r = registry();
  MutexLock lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it =
        r.loggers.emplace(std::string(name), std::unique_ptr<Logger>(new Logger(std::string(name))))
            .first;
  }
  return *it->second;
}

void configure_default() {
  auto handler = std::make_shared<Handler>();
  handler->name = "default";
  handler->formatter = basic_formatter();
  handler->sink = plain(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto state = std::make_shared<State>();
  state->root.handlers.push_back(std::move(handler));
  install(std::move(state));
}

bool has_logging_sections(const Config& config) {
  return config.has_section("loggers") && config.has_section("handlers") &&
         config.has_section("formatters");
}

void configure_from(const Config& config) {
  if (!has_logging_sections(config)) {
    throw ConfigError(
        "Cannot configure logging: the sections [loggers], [handlers] and [formatters] are "
        "needed");
  }
  std::shared_ptr<const State> state;
  try {
    state = detail::read_configuration(config);
  } catch (const ConfigError& e) {
    throw ConfigError(std::string("Cannot configure logging: ") + e.what());
  }
  install(std::move(state));
}

void set_thread_name(std::string_view name) { t_thread_name = std::string(name); }

Capture::Capture() {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.captures.push_back(this);
}

Capture::~Capture() {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.captures.erase(std::find(r.captures.begin(), r.captures.end(), this));
}

void Capture::add(Record record) {
  MutexLock lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<Record> Capture::records() const {
  MutexLock lock(mutex_);
  return records_;
}

std::string Capture::text() const {
  MutexLock lock(mutex_);
  std::string out;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (i > 0) out += '\n';
    out += records_[i].message;
  }
  return out;
}

}  // namespace tillport::logging

namespace tillport::logging::detail {

SinkPtr plain(SinkPtr sink) {
  // The line is formatted by our own formatter; the sink only adds the end.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  return sink;
}

std::shared_ptr<const Formatter> basic_formatter() {
  return std::make_shared<const Formatter>(Formatter::compile(kBasicFormat, ""));
}

}  // namespace tillport::logging::detail
