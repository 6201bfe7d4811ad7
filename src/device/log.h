// Where a device library's lines go. The library knows no logger of the
// service; the plugin that uses it hands one (plugins/device_log.h).
//
// Every line goes through Log::log(), which makes it printable() first:
// texts from a request, a configuration or a device cannot break a log
// line or start a forged one, whichever library logs them.
#pragma once

#include <string>
#include <string_view>

namespace tillport::device {

// `text` made safe for one log line: control bytes (0x00-0x1F, 0x7F) and
// the UTF-8 forms of the C1 controls (U+0080-U+009F) become \n, \r, \t or
// \xNN escapes. Other bytes pass unchanged, so a text made printable once
// stays the same when made printable again.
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
