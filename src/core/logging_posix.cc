// The operating system's side of a log record on POSIX systems.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/logging_format.h"

namespace tillport::logging::detail {

long long current_process_id() { return static_cast<long long>(::getpid()); }

// The thread's pthread handle, the number existing log formats show as %(thread)d.
long long current_thread_ident() { return static_cast<long long>(::pthread_self()); }

std::string default_thread_name() {
  const long tid = ::syscall(SYS_gettid);
  if (tid == static_cast<long>(::getpid())) return "MainThread";
  return "Thread-" + std::to_string(tid);
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace tillport::logging::detail
