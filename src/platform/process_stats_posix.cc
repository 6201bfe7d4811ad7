// From Linux's /proc: status (VmRSS, Threads), fd, stat (the start in
// clock ticks after boot) and /proc/stat (boot time).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_stats.h"

namespace tillport::platform {

namespace {

// The number after "<key>:" in a "key: value" file, or 0.
std::uint64_t field(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream value(line.substr(key.size() + 1));
      std::uint64_t number = 0;
      value >> number;
      return number;
    }
  }
  return 0;
}

double start_time() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks: count fields after its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  for (int fieldno = 3; fieldno <= 22 && (rest >> value); ++fieldno) {
    if (fieldno == 22) {
      std::ifstream boot("/proc/stat");
      std::string line;
      double btime = 0;
      while (std::getline(boot, line)) {
        if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
      }
      const long ticks = ::sysconf(_SC_CLK_TCK);
      if (ticks <= 0 || btime == 0) return 0;
      return btime + std::stod(value) / static_cast<double>(ticks);
    }
  }
  return 0;
}

}  // namespace

ProcessStats process_stats() {
  ProcessStats stats;
  try {
    static const double started = start_time();
    stats.start_time = started;
    stats.resident_bytes = field("/proc/self/status", "VmRSS") * 1024;
    stats.threads = field("/proc/self/status", "Threads");
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++stats.open_descriptors;
    }
    // The iterator's own descriptor was counted too.
    if (stats.open_descriptors > 0) --stats.open_descriptors;
  } catch (const std::exception&) {
    // A figure the system would not give stays 0.
  }
  return stats;
}

}  // namespace tillport::platform
