// The shapes of a logging configuration, shared by the runtime
// (logging.cc) and the reader of the configuration sections
// (logging_config.cc). Internal to the core.
#pragma once

#include <spdlog/sinks/sink.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging_format.h"

namespace tillport {
class Config;
}

namespace tillport::logging::detail {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

constexpr int kNotSet = 0;
constexpr int kWarning = 30;
constexpr std::string_view kRootName = "root";
constexpr std::string_view kBasicFormat = "%(levelname)s:%(name)s:%(message)s";

struct Handler {
  std::string name;
  int level = kNotSet;
  std::shared_ptr<const Formatter> formatter;
  SinkPtr sink;
};

struct LoggerSettings {
  int level = kNotSet;
  bool propagate = true;
  std::vector<std::shared_ptr<const Handler>> handlers;
};

// One whole configuration. Immutable once installed, so that a record being
// written keeps a consistent set of handlers while another thread installs
// the next configuration.
struct State {
  LoggerSettings root{kWarning, true, {}};
  std::map<std::string, LoggerSettings, std::less<>> loggers;  // by dotted name, root excluded

  // Calls `visit` with the settings of `name` and of each dotted ancestor
  // that has any, then the root's; stops early when `visit` returns false
  // (a logger that does not propagate).
  template <typename Visit>
  void walk(std::string_view name, Visit visit) const {
    if (name != kRootName) {
      std::string_view current = name;
      while (true) {
        auto it = loggers.find(current);
        if (it != loggers.end() && !visit(it->second)) return;
        const std::size_t dot = current.rfind('.');
        if (dot == std::string_view::npos) break;
        current = current.substr(0, dot);
      }
    }
    visit(root);
  }

  int effective_level(std::string_view name) const {
    int level = kNotSet;
    bool found = false;
    walk(name, [&](const LoggerSettings& s) {
      if (!found && s.level != kNotSet) {
        level = s.level;
        found = true;
      }
      return true;  // levels are inherited regardless of propagate
    });
    return level;
  }
};

// `sink` with a formatter that adds only the line end: lines are formatted
// by our own Formatter.
std::shared_ptr<spdlog::sinks::sink> plain(std::shared_ptr<spdlog::sinks::sink> sink);

// The formatter of records without a configured one: "%(levelname)s:%(name)s:%(message)s".
std::shared_ptr<const Formatter> basic_formatter();

// The whole configuration of `config`'s logging sections, its files
// opened. Throws ConfigError naming the section and item at fault; nothing
// is opened then.
std::shared_ptr<const State> read_configuration(const Config& config);

}  // namespace tillport::logging::detail
