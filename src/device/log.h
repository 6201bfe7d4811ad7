// Where a device library's lines go. The library knows no logger of the
// service; the plugin that uses it hands one (plugins/device_log.h).
//
// Every line goes through Log::log(), which makes it printable() first:
// texts from a request, a configuration or a device cannot break a log
// line or start a forged one, whichever library logs them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tillport::device {

// The longest line a device library writes; beyond, it is cut.
inline constexpr std::size_t kLineLimit = 4096;

// `text` made safe for one log line, escaped and cut after kLineLimit bytes
// as text::loggable() does (base/log_text.h). Escapes are left as they
// stand, so a text made printable once stays the same when made printable
// again, within the bound.
std::string printable(std::string_view text);

// Calls may come from any thread that runs a device operation or a status
// query: an implementation is safe from several threads at once.
class Log {
 public:
  enum class Level { debug, info, warning, error };
  virtual ~Log() = default;

  // False for lines that would be dropped, so that they are not built.
  virtual bool enabled_for(Level level) const = 0;
  // Receives each line already made printable.
  virtual void write(Level level, std::string_view line) = 0;

  // The line, made printable, when its level is enabled.
  void log(Level level, std::string_view line);
  void debug(std::string_view line) { log(Level::debug, line); }
  void info(std::string_view line) { log(Level::info, line); }
  void warning(std::string_view line) { log(Level::warning, line); }
  void error(std::string_view line) { log(Level::error, line); }
};

// A log that drops every line: for a library given none.
Log& discard_log();

}  // namespace tillport::device
