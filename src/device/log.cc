#include "device/log.h"

#include "base/log_text.h"

namespace tillport::device {

namespace {

class Discard final : public Log {
 public:
  bool enabled_for(Level) const override { return false; }
  void write(Level, std::string_view) override {}
};

}  // namespace

std::string printable(std::string_view text) { return text::loggable(text, kLineLimit); }

void Log::log(Level level, std::string_view line) {
  if (enabled_for(level)) write(level, printable(line));
}

Log& discard_log() {
  static Discard log;
  return log;
}

}  // namespace tillport::device
