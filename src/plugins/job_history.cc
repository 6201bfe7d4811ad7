/*
 * Keeps a printer's jobs in a vector ordered by number, trims it to its bounds after each change
 * and reports the change to the listener. Every change takes change_mutex_ for its whole length
 * and mutex_ only while the list is touched. The listener can therefore be slow, as with file
 * writes, without holding up readers.
 */
#include "plugins/job_history.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tillport::plugins {

namespace {

// Read in both directions, and the names end up in the journal's files: renaming one makes older
// files with that name unreadable.
constexpr std::array<std::pair<JobKind, std::string_view>, 5> kKinds = {{
    {JobKind::receipt, "receipt"},
    {JobKind::image_receipt, "image receipt"},
    {JobKind::drawer, "drawer"},
    {JobKind::status_receipt, "status receipt"},
    {JobKind::raw, "raw"},
}};

constexpr std::array<std::pair<JobOutcome, std::string_view>, 4> kOutcomes = {{
    {JobOutcome::waiting, "waiting"},
    {JobOutcome::running, "running"},
    {JobOutcome::printed, "printed"},
    {JobOutcome::failed, "failed"},
}};

bool ended(JobOutcome outcome) {
  return outcome == JobOutcome::printed || outcome == JobOutcome::failed;
}

}  // namespace

std::string_view job_kind_name(JobKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "raw";
}

std::optional<JobKind> job_kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::string_view job_outcome_name(JobOutcome outcome) {
  for (const auto& [o, name] : kOutcomes) {
    if (o == outcome) return name;
  }
  return "failed";
}

std::optional<JobOutcome> job_outcome_from_name(std::string_view name) {
  for (const auto& [o, n] : kOutcomes) {
    if (n == name) return o;
  }
  return std::nullopt;
}

std::uint64_t JobHistory::add(JobKind kind, std::string bytes, JobOutcome outcome,
                              std::string reason) {
  JobRecord record;
  record.time = std::chrono::system_clock::now();
  record.kind = kind;
  record.bytes = std::make_shared<const std::string>(std::move(bytes));
  record.outcome = outcome;
  record.reason = std::move(reason);
  // Taken before the number is given out, so jobs are numbered, stored and told in one order.
  MutexLock turn(change_mutex_);
  std::vector<std::uint64_t> dropped;
  {
    MutexLock lock(mutex_);
    record.number = next_number_++;
    bytes_ += record.size();
    // Copied, not moved, as tell() needs the record after the lock is released. The bytes are
    // shared, so the copy is cheap.
    jobs_.push_back(record);
    dropped = trim();
  }
  tell(record, dropped);
  return record.number;
}

void JobHistory::restore(JobRecord record) {
  if (!record.bytes) record.bytes = std::make_shared<const std::string>();
  MutexLock turn(change_mutex_);
  std::vector<std::uint64_t> dropped;
  {
    MutexLock lock(mutex_);
    // Restoring number 7 makes the next new job 8 at least; a lower number restored later does not
    // set the count back.
    next_number_ = std::max(next_number_, record.number + 1);
    const auto at = std::find_if(jobs_.begin(), jobs_.end(),
                                 [&](const JobRecord& job) { return job.number > record.number; });
    // The size must be read before the record is moved away on the next line.
    bytes_ += record.size();
    jobs_.insert(at, std::move(record));
    dropped = trim();
  }
  // Only drops are told: the record came from the journal, so it need not be written back.
  tell(std::nullopt, dropped);
}

void JobHistory::set_outcome(std::uint64_t number, JobOutcome outcome, std::string reason) {
  MutexLock turn(change_mutex_);
  std::optional<JobRecord> changed;
  std::vector<std::uint64_t> dropped;
  {
    MutexLock lock(mutex_);
    for (auto& job : jobs_) {
      if (job.number != number) continue;
      job.outcome = outcome;
      job.reason = std::move(reason);
      // A copy, because trim() may erase this very job before the listener hears of it.
      changed = job;
      break;
    }
    if (!changed) return;
    // A job that ended may now go, had the bounds been waiting for it.
    dropped = trim();
  }
  tell(changed, dropped);
}

std::vector<JobRecord> JobHistory::list() const {
  MutexLock lock(mutex_);
  return {jobs_.rbegin(), jobs_.rend()};
}

std::optional<JobRecord> JobHistory::find(std::uint64_t number) const {
  MutexLock lock(mutex_);
  for (const auto& job : jobs_) {
    if (job.number == number) return job;
  }
  return std::nullopt;
}

std::size_t JobHistory::bytes_kept() const {
  MutexLock lock(mutex_);
  return bytes_;
}

std::vector<std::uint64_t> JobHistory::trim() {
  std::vector<std::uint64_t> dropped;
  // The newest stays whatever it weighs; of the rest, the oldest ended
  // jobs go first.
  for (std::size_t i = 0;
       i + 1 < jobs_.size() && (jobs_.size() > limits_.count || bytes_ > limits_.bytes);) {
    if (!ended(jobs_[i].outcome)) {
      ++i;
      continue;
    }
    bytes_ -= jobs_[i].size();
    dropped.push_back(jobs_[i].number);
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return dropped;
}

void JobHistory::tell(const std::optional<JobRecord>& kept,
                      const std::vector<std::uint64_t>& dropped) const {
  // Kept goes before dropped: a job that ends and is trimmed at once is written and then removed.
  // The other order would leave its file behind.
  if (kept && listener_.kept) listener_.kept(*kept);
  if (listener_.dropped) {
    for (std::uint64_t number : dropped) listener_.dropped(number);
  }
}

}  // namespace tillport::plugins
