/*
 * Keeps recent previews in memory, ordered by number, and can also write each one to a folder as
 * three files. add() takes a number under the lock, writes the files without it, then locks again
 * to insert the preview and drop the oldest ones beyond the limits. list() and find() hand out
 * shared pointers, so a preview a reader holds outlives its removal from the list. Files in the
 * folder stay when their preview is dropped.
 */
#include "escpos_preview/store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/error.h"

namespace tillport::escpos_preview {

namespace {

// The number of a file named NNNNNN.bin, .png or .txt; 0 for any other.
std::uint64_t file_number(const std::filesystem::path& file) {
  const std::string stem = file.stem().string();
  const std::string ext = file.extension().string();
  // A leftover "000123.png.part" has the extension ".part" and so counts as 0, while "000123.png"
  // gives 123.
  if (stem.size() < 6 || (ext != ".bin" && ext != ".png" && ext != ".txt")) return 0;
  if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // All digits can still be too many for 64 bits; stoull then throws.
  try {
    return std::stoull(stem);
  } catch (const std::exception&) {
    return 0;
  }
}

// Writes `bytes` to `file` through a temporary name, so that a reader
// never sees half a file. An empty text on success, else why it failed.
std::string write_file(const std::filesystem::path& file, const std::string& bytes) {
  const std::filesystem::path partial = file.string() + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also sees errors that show up only then.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return "could not write " + file.string();
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return "could not write " + file.string() + ": " + ec.message();
  }
  return {};
}

}  // namespace

std::string preview_file_stem(std::uint64_t number) {
  // Room for the 20 digits of the largest 64-bit number and the terminator. 7 becomes "000007";
  // numbers above 999999 simply grow longer.
  char text[24];
  std::snprintf(text, sizeof text, "%06llu", static_cast<unsigned long long>(number));
  return text;
}

PreviewStore::PreviewStore(StoreLimits limits, std::optional<std::filesystem::path> folder)
    : limits_(limits), folder_(std::move(folder)) {
  if (!folder_) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder_, ec);
  if (ec) throw Error("preview folder " + folder_->string() + ": " + ec.message());
  std::uint64_t highest = 0;
  for (std::filesystem::directory_iterator it(*folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    highest = std::max(highest, file_number(it->path()));
  }
  if (ec) throw Error("preview folder " + folder_->string() + ": " + ec.message());
  // Numbering goes on after the files already there, so they are not overwritten: with 000007.bin
  // and 000009.txt the next is 10.
  next_number_ = highest + 1;
}

std::shared_ptr<const StoredPreview> PreviewStore::add(StoredPreview preview) {
  {
    MutexLock lock(mutex_);
    preview.number = next_number_++;
  }
  // Files are written outside the lock: pages keep answering meanwhile.
  if (folder_) {
    const std::filesystem::path base = *folder_ / preview_file_stem(preview.number);
    for (const auto& [ext, bytes] :
         {std::pair<const char*, const std::string*>{".bin", &preview.job},
          {".png", &preview.png},
          {".txt", &preview.transcript}}) {
      std::string problem = write_file(base.string() + ext, *bytes);
      if (!problem.empty()) preview.notes.push_back(std::move(problem));
    }
  }
  // The preview is const from here on, so notes about failed writes must be added before this.
  auto kept = std::make_shared<const StoredPreview>(std::move(preview));
  MutexLock lock(mutex_);
  // Numbers are handed out in order but files may finish out of it: keep
  // the list ordered by number.
  const auto at = std::upper_bound(
      previews_.begin(), previews_.end(), kept->number,
      [](std::uint64_t n, const std::shared_ptr<const StoredPreview>& p) { return n < p->number; });
  // If 8 was inserted while 7 was still writing its files, 7 goes in front of it.
  previews_.insert(at, kept);
  bytes_ += kept->byte_size();
  // The newest preview stays even when it alone exceeds the byte limit.
  while (previews_.size() > 1 && (previews_.size() > limits_.count || bytes_ > limits_.bytes)) {
    bytes_ -= previews_.front()->byte_size();
    previews_.erase(previews_.begin());
  }
  return kept;
}

std::vector<std::shared_ptr<const StoredPreview>> PreviewStore::list() const {
  MutexLock lock(mutex_);
  // Reversed, so the newest comes first.
  return {previews_.rbegin(), previews_.rend()};
}

std::shared_ptr<const StoredPreview> PreviewStore::find(std::uint64_t number) const {
  MutexLock lock(mutex_);
  for (const auto& p : previews_) {
    if (p->number == number) return p;
  }
  return nullptr;
}

}  // namespace tillport::escpos_preview
