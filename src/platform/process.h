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
// Bounds. What the program writes is kept up to kMaxOutput (1 MiB): one
// that writes more is ended and the call fails, so a flood of output costs
// at most that. run_command() waits at most `timeout` for the program to
// end; one that takes longer is ended, and the call fails. The program runs
// in a process group of its own, so that ending it reaches whatever it
// started too: the group gets SIGTERM, then, kTermGrace (1 s) later,
// SIGKILL, which no program can ignore; the program is reaped within
// kKillWait (2 s) of that. A call therefore returns or throws within
// `timeout` + 3 s. A program that even SIGKILL does not end by then (stuck
// in the kernel, on a device that does not answer) is reaped by a
// background thread whenever it ends, so no child is ever left a zombie;
// otherwise every child the call started has been reaped when it returns.
//
// Threads: any number of calls may run at once, from any threads.
//
// Failures throw ProcessError (a tillport::Error): the program cannot be
// started (not found, not executable), its output cannot be read, it
// wrote more than kMaxOutput, or it ran out of time. A program that runs and exits with a failure
// status is no failure of this layer: its status comes back with its output.
#pragma once

#include <chrono>
#include <cstddef>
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

inline constexpr std::size_t kMaxOutput = 1u << 20;
inline constexpr std::chrono::milliseconds kTermGrace{1000};
inline constexpr std::chrono::milliseconds kKillWait{2000};

CommandOutput run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tillport::platform
