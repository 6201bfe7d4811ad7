#include "plugins/job_journal.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/logging.h"
#include "platform/replacing_file.h"

namespace tillport::plugins {

namespace {

logging::Logger& plugin_logger() { return logging::get_logger("tillport.plugins.escpos_driver"); }

constexpr const char* kExtension = ".job";

long long to_millis(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void write_whole(const std::filesystem::path& file, const std::string& header,
                 const std::string& bytes) {
  platform::ReplacingFile fresh(file);
  {
    std::ofstream out(fresh.path(), std::ios::binary | std::ios::trunc);
    out << header << '\n';
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw Error("could not write " + fresh.path().string());
  }
  fresh.commit();
}

// A job of the journal from its file's text; nothing when it is not one.
std::optional<JobRecord> parse_job(const std::string& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  const nlohmann::json header = nlohmann::json::parse(text.substr(0, end), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  try {
    JobRecord job;
    job.number = header.at("number").get<std::uint64_t>();
    job.time = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(header.at("time").get<long long>()));
    const auto kind = job_kind_from_name(header.at("kind").get<std::string>());
    const auto outcome = job_outcome_from_name(header.at("outcome").get<std::string>());
    if (!kind || !outcome || job.number == 0) return std::nullopt;
    job.kind = *kind;
    job.outcome = *outcome;
    job.reason = header.value("reason", "");
    job.bytes = std::make_shared<const std::string>(text.substr(end + 1));
    return job;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

JobJournal::JobJournal(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw Error("could not create " + folder_.string() + ": " + ec.message());
  // A file written and removed: the folder takes the journal's files.
  const std::filesystem::path probe = folder_ / ".journal-probe";
  write_whole(probe, "{}", "");
  std::filesystem::remove(probe, ec);
}

std::filesystem::path JobJournal::file_of(std::uint64_t number) const {
  char name[32];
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
    auto job = in.bad() ? std::nullopt : parse_job(text);
    if (!job || file_of(job->number) != file) {
      plugin_logger().warning("the journal file " + file.string() + " is not a job: passed over");
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  if (ec) plugin_logger().warning("could not list " + folder_.string() + ": " + ec.message());
  std::sort(jobs.begin(), jobs.end(),
            [](const JobRecord& a, const JobRecord& b) { return a.number < b.number; });
  return jobs;
}

void JobJournal::write(const JobRecord& job) const {
  const nlohmann::json header = {{"number", job.number},
                                 {"time", to_millis(job.time)},
                                 {"kind", std::string(job_kind_name(job.kind))},
                                 {"outcome", std::string(job_outcome_name(job.outcome))},
                                 {"reason", job.reason}};
  try {
    write_whole(file_of(job.number),
                header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                job.bytes ? *job.bytes : std::string());
  } catch (const std::exception& e) {
    plugin_logger().warning(std::string("job ") + std::to_string(job.number) +
                            " not kept in the journal: " + e.what());
  }
}

void JobJournal::remove(std::uint64_t number) const {
  std::error_code ec;
  std::filesystem::remove(file_of(number), ec);
  if (ec) {
    plugin_logger().warning("could not remove " + file_of(number).string() + ": " + ec.message());
  }
}

void JobJournal::attach(std::shared_ptr<const JobJournal> journal, JobHistory& history) {
  history.set_listener({.kept = [journal](const JobRecord& job) { journal->write(job); },
                        .dropped = [journal](std::uint64_t number) { journal->remove(number); }});
}

}  // namespace tillport::plugins
