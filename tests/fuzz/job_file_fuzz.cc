// Feeds arbitrary text to the reader of the journal's job files: it must
// accept anything without throwing, and a job it reads must come back the
// same through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto job = tillport::plugins::parse_job_file(text);
  if (!job) return 0;
  const auto again = tillport::plugins::parse_job_file(tillport::plugins::job_file_text(*job));
  if (!again || again->number != job->number || again->time != job->time ||
      again->kind != job->kind || again->outcome != job->outcome || *again->bytes != *job->bytes) {
    __builtin_trap();
  }
  return 0;
}
