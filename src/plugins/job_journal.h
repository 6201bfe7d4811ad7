// The job history on disk (journal_folder): one file per job, NNNNNN.job,
// NNNNNN its number in six digits or more, replaced whole each time the
// job changes (platform/replacing_file.h: a crash leaves the old file or
// the new one, never half of one) and removed when the history drops the
// job. A file holds one line of JSON (number, time in milliseconds since
// the epoch, kind, outcome, reason), a line feed, then the job's bytes.
//
// Failures. The constructor throws Error when the folder cannot be
// created or written (start-up says so and goes on without the journal).
// Afterwards a file that cannot be written or removed is logged (logger
// tillport.plugins.escpos_driver, warning) and nothing else fails: the
// job prints all the same. load() passes over files it cannot read or
// parse, with a warning each.
//
// Threads: write() and remove() one at a time, from the thread that
// changed the job (a request's thread queues a receipt, the printer's
// worker runs it): the history tells its listener in turn. load() at
// start-up, before any job.
#pragma once

#include <filesystem>
#include <vector>

#include "plugins/job_history.h"

namespace tillport::plugins {

class JobJournal {
 public:
  explicit JobJournal(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The jobs of the folder, oldest first.
  std::vector<JobRecord> load() const;

  void write(const JobRecord& job) const;
  void remove(std::uint64_t number) const;

  // Keeps `history` in this journal from now on: sets its listener.
  static void attach(std::shared_ptr<const JobJournal> journal, JobHistory& history);

 private:
  std::filesystem::path file_of(std::uint64_t number) const;

  std::filesystem::path folder_;
};

}  // namespace tillport::plugins
