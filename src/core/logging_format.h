// Internals of the logging set-up, exposed for its tests: the record that
// formatters see, and the "%(field)s" formatter itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tillport::logging::detail {

// Everything a format string can show of one record. The views refer to
// data that outlives the formatting call.
struct LogRecord {
  std::string_view name;
  int levelno = 0;
  std::string_view message;
  long long created_ns = 0;     // nanoseconds since the epoch
  double relative_created = 0;  // milliseconds since logging started
  long long process = 0;
  long long thread = 0;
  std::string_view thread_name;
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", else "Level <n>".
std::string level_name(int levelno);

class Formatter {
 public:
  // Compiles `format` ("" means "%(message)s") and `datefmt` (a strftime
  // pattern for asctime; "" means "2003-07-08 16:49:45,896"). Throws
  // ConfigError naming the fault: an unknown field, a conversion that does
  // not suit the field, a "%" not followed by "%" or "(name)", a width or
  // precision beyond 1000, "*" widths, or a format without any field.
  static Formatter compile(std::string_view format, std::string_view datefmt);

  // The record's line, without a line end. Never throws for any record.
  std::string format(const LogRecord& record) const;

 private:
  enum class Field {
    literal,
    asctime,
    created,
    levelname,
    levelno,
    name,
    message,
    msecs,
    relative_created,
    process,
    process_name,
    thread,
    thread_name,
    unknown_to_us,  // a source position field (funcName, lineno...); prints empty
  };
  struct Segment {
    Field field = Field::literal;
    std::string text;    // literal text, or the field's printf flags
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    char conversion = 's';
  };

  std::string asctime(const LogRecord& record) const;

  std::vector<Segment> segments_;
  std::string datefmt_;
  bool uses_time_ = false;
};

// The operating system's side of a record (logging_posix.cc).
long long current_process_id();
long long current_thread_ident();
std::string default_thread_name();
std::tm local_time(std::time_t t);

}  // namespace tillport::logging::detail
