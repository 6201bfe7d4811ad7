// The text of one job's file in the journal (job_journal.h): one line of
// JSON (number, time in milliseconds since the epoch, kind, outcome,
// reason), a line feed, then the job's bytes unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugins/job_history.h"

namespace tillport::plugins {

std::string job_file_text(const JobRecord& job);

// The job a file's text holds; nothing when the text is not one (no header
// line, a header that is not such an object, an unknown kind or outcome,
// number 0). Any text is accepted without throwing.
std::optional<JobRecord> parse_job_file(std::string_view text);

}  // namespace tillport::plugins
