// Named, hierarchical loggers ("tillport", "tillport.plugins.escpos_driver")
// whose destinations come from the logging sections of config.ini, in the
// schema operators know from INI logging configurations:
//
//   [loggers]     keys = root, tillport, ...
//   [handlers]    keys = console, file, ...
//   [formatters]  keys = plain, ...
//   [logger_root] level = WARNING   handlers = console
//   [logger_X]    level, handlers (comma list, may be empty), qualname,
//                 propagate (integer, 0 or 1; default 1)
//   [handler_X]   class = StreamHandler | FileHandler | RotatingFileHandler
//                 (optionally prefixed "logging." or "handlers."),
//                 args = (sys.stdout,) | (sys.stderr,) | ('path', 'mode')
//                        | ('path', 'mode', maxBytes, backupCount),
//                 level, formatter
//   [formatter_X] format (read raw), datefmt (strftime)
//
// A record is made when its level reaches the logger's effective level (its
// own, or that of the nearest dotted ancestor that has one, the root last).
// It then goes to the handlers of its logger and, while `propagate` holds,
// to those of each ancestor ("a.b.c", "a.b", "a", root); each handler lets
// through the records at or above its own level. When no logger on that way
// has any handler, records of WARNING and above go to standard error as
// their bare message.
//
// Format fields: asctime, created, levelname, levelno, name, message, msg,
// msecs, relativeCreated, process, processName, thread, threadName, with
// printf-style flags, width and precision ("%(levelname)-8s",
// "%(msecs)03d"); "%%" is a percent sign. Fields that describe source code
// positions (funcName, lineno, module, pathname, filename, ...) print empty.
//
// Thread rules: every function here may be called from any thread. A
// configuration takes effect for all loggers at once; records being written
// while it changes finish with the handlers they started with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace tillport {
class Config;
}

namespace tillport::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// One record as a Capture sees it.
struct Record {
  std::string name;
  Level level;
  std::string message;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The dotted name given to get_logger(); "root" for the root logger.
  const std::string& name() const { return name_; }

  // Emits `message` at `level` when enabled_for(level). Never throws for a
  // destination that fails to write.
  void log(Level level, std::string_view message);
  void debug(std::string_view message) { log(Level::debug, message); }
  void info(std::string_view message) { log(Level::info, message); }
  void warning(std::string_view message) { log(Level::warning, message); }
  void error(std::string_view message) { log(Level::error, message); }
  void critical(std::string_view message) { log(Level::critical, message); }

  // Whether a record at `level` would be made under the current
  // configuration (use it to skip building costly messages).
  bool enabled_for(Level level) const;

 private:
  friend Logger& get_logger(std::string_view name);
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string name_;
};

// The logger of that name, made on first use; the same object for the same
// name, alive until the process ends. "" and "root" name the root logger.
Logger& get_logger(std::string_view name);

// Records of WARNING and above to standard error as
// "LEVELNAME:logger.name:message"; lower levels dropped.
void configure_default();

// Whether `config` has all three sections loggers, handlers and formatters.
bool has_logging_sections(const Config& config);

// Replaces the whole logging configuration by the one in `config`'s logging
// sections. Throws ConfigError naming the section and item when anything is
// missing or outside the accepted schema (unknown class, unsupported args,
// unknown format field, unknown level name, a name listed but without its
// section, ...) or when a log file cannot be opened; the configuration in
// force then stays as it was. Files of FileHandlers are created (appended to
// with mode 'a', emptied with 'w') by this call.
void configure_from(const Config& config);

// The name that the calling thread's records show as threadName. Until set:
// "MainThread" for the process's first thread, "Thread-<system thread id>"
// for any other.
void set_thread_name(std::string_view name);

// For tests: while alive, receives every record made by any logger (after
// the logger's level check, before and regardless of the handlers).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The records so far, oldest first.
  std::vector<Record> records() const;
  // Their messages joined by "\n".
  std::string text() const;

 private:
  friend class Logger;
  void add(Record record);

  mutable Mutex mutex_;
  std::vector<Record> records_ TILLPORT_GUARDED_BY(mutex_);
};

}  // namespace tillport::logging
