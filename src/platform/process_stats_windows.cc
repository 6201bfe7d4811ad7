// What the running service costs the host, as Windows tells it: the
// working set, the kernel handles open (sockets and files among them), the
// threads from a Toolhelp snapshot, and the creation time.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/process_stats.h"
#include "platform/win32_text.h"

namespace tillport::platform {

namespace {

// FILETIME counts 100-ns steps from 1601; the epoch is 11644473600 s later.
double seconds_since_epoch(const FILETIME& time) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7 - 11644473600.0;
}

std::uint64_t thread_count() {
  win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  const DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  std::uint64_t count = 0;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

}  // namespace

ProcessStats process_stats() {
  ProcessStats stats;
  HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    stats.start_time = seconds_since_epoch(created);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (::GetProcessMemoryInfo(self, &memory, sizeof(memory))) {
    stats.resident_bytes = memory.WorkingSetSize;
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) stats.open_descriptors = handles;
  stats.threads = thread_count();
  return stats;
}

}  // namespace tillport::platform
