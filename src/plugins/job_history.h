// A printer's last jobs, newest first: when each was queued, what it was,
// its ESC/POS bytes and how it went. The receipts page lists them and
// prints any of them again from its bytes.
//
// Bounds. At most HistoryLimits::count jobs and HistoryLimits::bytes bytes
// of job data are kept; the oldest go first, except jobs still waiting or
// running, which stay until they end (their bytes are needed to print
// them). The newest job always stays, even alone over the byte bound.
//
// Observer. A listener (set once, before any job) hears of every job kept
// or changed and of every job dropped, on the thread that made the change,
// after the change and outside the list's lock, and in the order the
// changes were made: a job dropped on one thread is never written back by
// the telling of its last change on another. The journal keeps its files
// through it. A listener must not change the history.
//
// Threads: any number at once. Changes and their telling take turns (one
// lock); reading the list waits only for a change, never for a telling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace tillport::plugins {

enum class JobKind { receipt, image_receipt, drawer, status_receipt, raw };
enum class JobOutcome { waiting, running, printed, failed };

// "receipt", "image receipt", "drawer", "status receipt", "raw".
std::string_view job_kind_name(JobKind kind);
std::optional<JobKind> job_kind_from_name(std::string_view name);
// "waiting", "running", "printed", "failed".
std::string_view job_outcome_name(JobOutcome outcome);
std::optional<JobOutcome> job_outcome_from_name(std::string_view name);

// The reason a waiting job shows.
inline constexpr const char* kWaitingForPrinter = "waiting for the printer";

struct JobRecord {
  std::uint64_t number = 0;
  std::chrono::system_clock::time_point time;
  JobKind kind = JobKind::raw;
  // The job's bytes as the printer is sent them; shared, never changed.
  std::shared_ptr<const std::string> bytes;
  JobOutcome outcome = JobOutcome::running;
  // Why it failed, or kWaitingForPrinter; empty otherwise.
  std::string reason;

  std::size_t size() const { return bytes ? bytes->size() : 0; }
};

struct HistoryLimits {
  std::size_t count = 50;
  std::size_t bytes = 16u << 20;
};

class JobHistory {
 public:
  struct Listener {
    std::function<void(const JobRecord&)> kept;
    std::function<void(std::uint64_t number)> dropped;
  };

  explicit JobHistory(HistoryLimits limits = {}) : limits_(limits) {}
  JobHistory(const JobHistory&) = delete;
  JobHistory& operator=(const JobHistory&) = delete;

  void set_listener(Listener listener) { listener_ = std::move(listener); }

  // Numbers a new job (queued now, with `outcome`), keeps it and drops the
  // oldest beyond the bounds. Returns its number.
  std::uint64_t add(JobKind kind, std::string bytes, JobOutcome outcome, std::string reason = {});
  // Keeps a job as it was (the journal's, read at start): its number, time
  // and outcome unchanged; numbers go on after the highest restored.
  void restore(JobRecord record);
  // Records how job `number` went; nothing when it is no longer kept.
  void set_outcome(std::uint64_t number, JobOutcome outcome, std::string reason = {});

  // The jobs kept, newest first.
  std::vector<JobRecord> list() const;
  // Job `number`, if still kept.
  std::optional<JobRecord> find(std::uint64_t number) const;

  const HistoryLimits& limits() const { return limits_; }
  // Bytes of job data kept now.
  std::size_t bytes_kept() const;

 private:
  // Drops the oldest ended jobs beyond the bounds; returns their numbers.
  std::vector<std::uint64_t> trim() TILLPORT_REQUIRES(mutex_);
  void tell(const std::optional<JobRecord>& kept, const std::vector<std::uint64_t>& dropped) const;

  const HistoryLimits limits_;
  Listener listener_;  // fixed before the first job

  // Held over a change and its telling; taken before mutex_.
  Mutex change_mutex_;
  mutable Mutex mutex_;
  // Oldest first.
  std::vector<JobRecord> jobs_ TILLPORT_GUARDED_BY(mutex_);
  std::size_t bytes_ TILLPORT_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_number_ TILLPORT_GUARDED_BY(mutex_) = 1;
};

}  // namespace tillport::plugins
