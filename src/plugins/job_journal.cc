/*
 * Keeps each job of a history as one file in a folder, named by the job's number. attach() makes
 * the history's listener write a file for each job kept or changed and remove it for each one
 * dropped; load() reads the files back in number order. Only the constructor lets a failed write
 * out as an exception; later ones are logged, so printing goes on without the journal.
 */
#include "plugins/job_journal.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/error.h"
#include "core/logging.h"
#include "platform/replacing_file.h"
#include "plugins/job_file.h"

namespace tillport::plugins {

namespace {

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.escpos_driver"); }

constexpr const char* kExtension = ".job";

void write_whole(const std::filesystem::path& file, const std::string& text) {
  platform::ReplacingFile fresh(file);
  {
    // The inner block closes the stream before commit(). The flush comes before the test because a
    // full disk may show only when buffered data is written out.
    std::ofstream out(fresh.path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw Error("could not write " + fresh.path().string());
  }
  fresh.commit();
}

}  // namespace

JobJournal::JobJournal(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw Error("could not create " + folder_.string() + ": " + ec.message());
  // A file written and removed: the folder takes the journal's files.
  const std::filesystem::path probe = folder_ / ".journal-probe";
  write_whole(probe, "");
  std::filesystem::remove(probe, ec);
}

std::filesystem::path JobJournal::file_of(std::uint64_t number) const {
  char name[32];
  // Pads to six digits but does not cut longer numbers: 42 gives 000042.job, 1234567 gives
  // 1234567.job. The longest 64-bit number has 20 digits, so the 32 characters suffice.
  std::snprintf(name, sizeof name, "%06llu%s", static_cast<unsigned long long>(number), kExtension);
  return folder_ / name;
}

std::vector<JobRecord> JobJournal::load() const {
  std::vector<JobRecord> jobs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::filesystem::path& file = entry.path();
    if (file.extension() != kExtension || file.filename().string().front() == '.') continue;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto job = in.bad() ? std::nullopt : parse_job_file(text);
    // The name must be the one file_of() gives, since later writes and removals go by it. A copy
    // named 42.job holding job 42 is passed over, so no number is loaded twice.
    if (!job || file_of(job->number) != file) {
      plugin_logger().warning("the journal file " + file.string() + " is not a job: passed over");
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  if (ec) plugin_logger().warning("could not list " + folder_.string() + ": " + ec.message());
  // A directory is listed in no particular order.
  std::sort(jobs.begin(), jobs.end(),
            [](const JobRecord& a, const JobRecord& b) { return a.number < b.number; });
  return jobs;
}

void JobJournal::write(const JobRecord& job) const {
  // Runs as the history's listener, so an exception let out here would reach whoever added or
  // changed the job.
  try {
    write_whole(file_of(job.number), job_file_text(job));
  } catch (const std::exception& e) {
    plugin_logger().warning(std::string("job ") + std::to_string(job.number) +
                            " not kept in the journal: " + e.what());
  }
}

void JobJournal::remove(std::uint64_t number) const {
  std::error_code ec;
  // A file that is already gone sets no error, so it causes no warning.
  std::filesystem::remove(file_of(number), ec);
  if (ec) {
    plugin_logger().warning("could not remove " + file_of(number).string() + ": " + ec.message());
  }
}

void JobJournal::attach(std::shared_ptr<const JobJournal> journal, JobHistory& history) {
  // Both functions hold the shared pointer, which keeps the journal alive as long as the history's
  // listener.
  history.set_listener({.kept = [journal](const JobRecord& job) { journal->write(job); },
                        .dropped = [journal](std::uint64_t number) { journal->remove(number); }});
}

}  // namespace tillport::plugins
