// Running a helper program of the system (such as lsusb) and taking what it
// writes.
//
// The program is started directly, never through a shell: `argv` is the
// program's name and its arguments as they are, so no text in them can
// change what runs. A name without a slash is looked for in the folders of
// PATH, as a shell would. The child gets no standard input (/dev/null), and
// its standard output and standard error go into one pipe, so the text
// holds both in the order written. It inherits the environment and no other
// open file of the service (sockets of other requests included).
//
// Time-out. run_command() waits at most `timeout` for the program to end;
// one that takes longer is killed, and the call fails. It never leaves a
// child behind: every child it started has been reaped when it returns or
// throws.
//
// Threads: any number of calls may run at once, from any threads.
//
// Failures throw ProcessError (a tillport::Error): the program cannot be
// started (not found, not executable), its output cannot be read, or it
// ran out of time. A program that runs and exits with a failure status is
// no failure of this layer: its status comes back with its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tillport::platform {

class ProcessError : public Error {
 public:
  using Error::Error;
};

struct CommandOutput {
  std::string text;     // standard output and standard error together
  int exit_status = 0;  // the exit status, or 128 + the signal that ended it
};

CommandOutput run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tillport::platform
