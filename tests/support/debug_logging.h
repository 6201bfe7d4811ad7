// While alive, every logger makes records at every level, debug included,
// and writes them nowhere, so that a logging::Capture sees the debug lines
// of the code under test without flooding the test's output. The default
// set-up (warnings to standard error) is back at the end. Header-only:
// for test programs that link the core.
#pragma once

#include "core/config.h"
#include "core/logging.h"

namespace tillport::test_support {

class DebugLogging {
 public:
  DebugLogging() {
    logging::configure_from(
        Config::parse("[loggers]\nkeys = root\n[handlers]\nkeys = nowhere\n[formatters]\nkeys =\n"
                      "[logger_root]\nlevel = DEBUG\nhandlers = nowhere\n"
                      "[handler_nowhere]\nclass = FileHandler\nargs = ('/dev/null', 'a')\n"));
  }
  ~DebugLogging() { logging::configure_default(); }
  DebugLogging(const DebugLogging&) = delete;
  DebugLogging& operator=(const DebugLogging&) = delete;
};

}  // namespace tillport::test_support
