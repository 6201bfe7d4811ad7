// The previews the service keeps: the last jobs of the preview printer,
// each with its bytes, its PNG, its transcript and its notes, in memory
// and, when a folder is given, on disk as well.
//
// Bounds. At most StoreLimits::count previews and StoreLimits::bytes bytes (jobs,
// images and transcripts together) stay in memory; the oldest go first.
// The newest preview always stays, even alone over the byte bound.
//
// Folder. With a folder, each preview is also written as NNNNNN.bin (the
// job's bytes), NNNNNN.png and NNNNNN.txt (the transcript), NNNNNN its
// number in six digits. Numbers go on from the highest already in the
// folder, so a restart never overwrites earlier files; the folder itself is
// never pruned. A file that cannot be written adds a note to its preview
// and nothing else fails.
//
// Threads: any number at once; one lock guards the list. Previews are
// handed out as shared immutable objects, valid however long they are
// held after being dropped from the list.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace tillport::escpos_preview {

struct StoredPreview {
  std::uint64_t number = 0;
  std::chrono::system_clock::time_point time;
  std::string job;  // the ESC/POS bytes as the printer received them
  std::string png;
  int width = 0;
  int height = 0;
  std::string transcript;
  std::vector<std::string> notes;
  // The job failed before its end: only its first part was sent.
  bool failed = false;

  std::size_t byte_size() const { return job.size() + png.size() + transcript.size(); }
};

struct StoreLimits {
  std::size_t count = 50;
  std::size_t bytes = 64u << 20;
};

class PreviewStore {
 public:
  // Throws tillport::Error when `folder` is given and cannot be created or
  // listed.
  explicit PreviewStore(StoreLimits limits = {}, std::optional<std::filesystem::path> folder = {});

  // Numbers the preview, writes its files, keeps it, and drops the oldest
  // beyond the bounds. Returns the preview as kept.
  std::shared_ptr<const StoredPreview> add(StoredPreview preview);

  // The previews kept, newest first.
  std::vector<std::shared_ptr<const StoredPreview>> list() const;
  // The preview numbered `number`, if still kept.
  std::shared_ptr<const StoredPreview> find(std::uint64_t number) const;

  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  const StoreLimits& limits() const { return limits_; }

 private:
  const StoreLimits limits_;
  const std::optional<std::filesystem::path> folder_;

  mutable Mutex mutex_;
  // Oldest first.
  std::vector<std::shared_ptr<const StoredPreview>> previews_ TILLPORT_GUARDED_BY(mutex_);
  std::size_t bytes_ TILLPORT_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_number_ TILLPORT_GUARDED_BY(mutex_) = 1;
};

// "000042"
std::string preview_file_stem(std::uint64_t number);

}  // namespace tillport::escpos_preview
