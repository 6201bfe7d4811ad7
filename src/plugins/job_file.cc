/*
 * Converts a job record to the text of its journal file and back. Both directions rely on the
 * first line feed ending the header, so the job's bytes may hold anything, line feeds included.
 * Writing accepts any reason text, and reading turns whatever does not fit into nullopt.
 */
#include "plugins/job_file.h"

#include <nlohmann/json.hpp>

namespace tillport::plugins {

namespace {
// In nanoseconds this is 9.0e18, just below the 64-bit limit of about 9.22e18, so the conversion
// to the clock's unit cannot overflow.
constexpr long long kMaxMillis = 9'000'000'000'000;  // about 285 years
}  // namespace

std::string job_file_text(const JobRecord& job) {
  const nlohmann::json header = {
      {"number", job.number},
      {"time",
       std::chrono::duration_cast<std::chrono::milliseconds>(job.time.time_since_epoch()).count()},
      {"kind", std::string(job_kind_name(job.kind))},
      {"outcome", std::string(job_outcome_name(job.outcome))},
      {"reason", job.reason}};
  // An indent of -1 keeps the header on one line, and JSON escapes line feeds inside strings. The
  // replace handler matters for a reason that is not valid UTF-8, on which dump() would otherwise
  // throw.
  std::string text = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  if (job.bytes) text += *job.bytes;
  return text;
}

std::optional<JobRecord> parse_job_file(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the is_object() test below
  // refuses.
  const nlohmann::json header = nlohmann::json::parse(text.substr(0, end), nullptr, false);
  // Whole numbers only: a fraction or one out of range would not convert.
  if (!header.is_object() || !header.contains("number") || !header["number"].is_number_unsigned() ||
      !header.contains("time") || !header["time"].is_number_integer()) {
    return std::nullopt;
  }
  try {
    JobRecord job;
    job.number = header.at("number").get<std::uint64_t>();
    // The clock counts nanoseconds in 64 bits: about 292 years either side
    // of 1970. A time beyond is no job this service wrote.
    const long long millis = header.at("time").get<long long>();
    if (millis > kMaxMillis || millis < -kMaxMillis) return std::nullopt;
    job.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    // A missing or non-string kind or outcome throws here and ends in the catch below.
    const auto kind = job_kind_from_name(header.at("kind").get<std::string>());
    const auto outcome = job_outcome_from_name(header.at("outcome").get<std::string>());
    if (!kind || !outcome || job.number == 0) return std::nullopt;
    job.kind = *kind;
    job.outcome = *outcome;
    job.reason = header.value("reason", "");
    // Set even when nothing follows the header, so a parsed job has empty bytes, never a null
    // pointer.
    job.bytes = std::make_shared<const std::string>(text.substr(end + 1));
    return job;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace tillport::plugins
