// The operating system's side of a log record on Windows.
#include <windows.h>

#include "core/logging_format.h"

namespace tillport::logging::detail {

long long current_process_id() { return static_cast<long long>(::GetCurrentProcessId()); }

// The system's thread id: what Windows tools (Task Manager, Process
// Explorer) show for the thread.
long long current_thread_ident() { return static_cast<long long>(::GetCurrentThreadId()); }

std::string default_thread_name() {
  static const DWORD main_thread = ::GetCurrentThreadId();  // the first thread that logs
  const DWORD tid = ::GetCurrentThreadId();
  if (tid == main_thread) return "MainThread";
  return "Thread-" + std::to_string(tid);
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

}  // namespace tillport::logging::detail
