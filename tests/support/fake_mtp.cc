#include "support/fake_mtp.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace tillport::test {

using platform::MtpError;
using platform::MtpFile;

namespace {

constexpr const char* kDeviceName = "Fake pad (fffe:0001)";

struct StoredFile {
  std::uint32_t item_id;
  std::string name;
  std::string content;
};

struct DownloadFailure {
  std::string message;
  std::size_t bytes_written;
};

}  // namespace

// What the fake and its handles share; outlives the fake while a handle
// does.
struct FakeMtp::State {
  mutable Mutex mutex;              // guards every field below
  std::condition_variable changed;  // a hold lifted, or a download reached it
  bool attached TILLPORT_GUARDED_BY(mutex) = false;
  std::vector<StoredFile> files TILLPORT_GUARDED_BY(mutex);
  std::uint32_t next_id TILLPORT_GUARDED_BY(mutex) = 1;
  std::optional<std::string> open_failure TILLPORT_GUARDED_BY(mutex);
  std::optional<std::string> listing_failure TILLPORT_GUARDED_BY(mutex);
  std::optional<DownloadFailure> download_failure TILLPORT_GUARDED_BY(mutex);
  std::optional<std::string> remove_failure TILLPORT_GUARDED_BY(mutex);
  bool downloads_held TILLPORT_GUARDED_BY(mutex) = false;
  int downloads_waiting TILLPORT_GUARDED_BY(mutex) = 0;
  int open_handles TILLPORT_GUARDED_BY(mutex) = 0;
  int open_count TILLPORT_GUARDED_BY(mutex) = 0;
  int release_count TILLPORT_GUARDED_BY(mutex) = 0;
  std::vector<std::filesystem::path> download_paths TILLPORT_GUARDED_BY(mutex);
};

// A session on the fake device, as open_first_device() hands it out.
class FakeMtpDevice final : public platform::MtpDevice {
 public:
  explicit FakeMtpDevice(std::shared_ptr<FakeMtp::State> state) : state_(std::move(state)) {}
  ~FakeMtpDevice() override { release(); }

  std::vector<MtpFile> list_files() override {
    MutexLock lock(state_->mutex);
    check_open_locked();
    if (auto failure = std::exchange(state_->listing_failure, std::nullopt)) {
      throw MtpError(*failure);
    }
    std::vector<MtpFile> out;
    for (const auto& file : state_->files) out.push_back({file.item_id, file.name});
    return out;
  }

  void download(std::uint32_t item_id, const std::filesystem::path& path,
                std::uint64_t max_bytes) override {
    MutexLock lock(state_->mutex);
    check_open_locked();
    ++state_->downloads_waiting;
    state_->changed.notify_all();
    while (state_->downloads_held) lock.wait(state_->changed);
    --state_->downloads_waiting;
    state_->download_paths.push_back(path);
    const StoredFile* file = find_locked(item_id);
    if (file == nullptr) throw MtpError("no file " + std::to_string(item_id) + " on the device");
    auto failure = std::exchange(state_->download_failure, std::nullopt);
    std::string bytes = file->content;
    if (!failure && bytes.size() > max_bytes) {
      // As the real device: the bytes up to the bound are written first.
      failure = DownloadFailure{"file " + std::to_string(item_id) +
                                    " of the fake device is larger than " +
                                    std::to_string(max_bytes) + " bytes",
                                static_cast<std::size_t>(max_bytes)};
    }
    if (failure) bytes.resize(std::min(bytes.size(), failure->bytes_written));
    if (!failure || !bytes.empty()) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out) throw MtpError("could not write " + path.string());
    }
    if (failure) throw MtpError(failure->message);
  }

  void remove(std::uint32_t item_id) override {
    MutexLock lock(state_->mutex);
    check_open_locked();
    if (auto failure = std::exchange(state_->remove_failure, std::nullopt)) {
      throw MtpError(*failure);
    }
    auto& files = state_->files;
    const auto at = std::find_if(files.begin(), files.end(),
                                 [&](const StoredFile& f) { return f.item_id == item_id; });
    if (at == files.end()) throw MtpError("no file " + std::to_string(item_id) + " on the device");
    files.erase(at);
  }

  void release() noexcept override {
    MutexLock lock(state_->mutex);
    if (!open_) return;
    open_ = false;
    --state_->open_handles;
    ++state_->release_count;
  }

 private:
  void check_open_locked() const TILLPORT_REQUIRES(state_->mutex) {
    if (!open_) throw MtpError(std::string("the MTP device ") + kDeviceName + " has been released");
  }

  const StoredFile* find_locked(std::uint32_t item_id) const TILLPORT_REQUIRES(state_->mutex) {
    for (const auto& file : state_->files) {
      if (file.item_id == item_id) return &file;
    }
    return nullptr;
  }

  std::shared_ptr<FakeMtp::State> state_;
  bool open_ TILLPORT_GUARDED_BY(state_->mutex) = true;
};

FakeMtp::FakeMtp() : state_(std::make_shared<State>()) {}

FakeMtp::~FakeMtp() { release_downloads(); }

void FakeMtp::attach() {
  MutexLock lock(state_->mutex);
  state_->attached = true;
}

void FakeMtp::detach() {
  MutexLock lock(state_->mutex);
  state_->attached = false;
}

std::uint32_t FakeMtp::add_file(std::string name, std::string content) {
  MutexLock lock(state_->mutex);
  const std::uint32_t id = state_->next_id++;
  state_->files.push_back({id, std::move(name), std::move(content)});
  return id;
}

bool FakeMtp::holds(std::uint32_t item_id) const {
  MutexLock lock(state_->mutex);
  return std::any_of(state_->files.begin(), state_->files.end(),
                     [&](const StoredFile& f) { return f.item_id == item_id; });
}

std::vector<MtpFile> FakeMtp::files() const {
  MutexLock lock(state_->mutex);
  std::vector<MtpFile> out;
  for (const auto& file : state_->files) out.push_back({file.item_id, file.name});
  return out;
}

void FakeMtp::fail_next_open(std::string message) {
  MutexLock lock(state_->mutex);
  state_->open_failure = std::move(message);
}

void FakeMtp::fail_next_listing(std::string message) {
  MutexLock lock(state_->mutex);
  state_->listing_failure = std::move(message);
}

void FakeMtp::fail_next_download(std::string message, std::size_t bytes_written) {
  MutexLock lock(state_->mutex);
  state_->download_failure = DownloadFailure{std::move(message), bytes_written};
}

void FakeMtp::fail_next_remove(std::string message) {
  MutexLock lock(state_->mutex);
  state_->remove_failure = std::move(message);
}

void FakeMtp::hold_downloads() {
  MutexLock lock(state_->mutex);
  state_->downloads_held = true;
}

void FakeMtp::release_downloads() {
  {
    MutexLock lock(state_->mutex);
    state_->downloads_held = false;
  }
  state_->changed.notify_all();
}

bool FakeMtp::wait_for_held_download(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state_->mutex);
  while (state_->downloads_waiting == 0) {
    if (!lock.wait_until(state_->changed, deadline)) return state_->downloads_waiting > 0;
  }
  return true;
}

int FakeMtp::open_count() const {
  MutexLock lock(state_->mutex);
  return state_->open_count;
}

int FakeMtp::release_count() const {
  MutexLock lock(state_->mutex);
  return state_->release_count;
}

bool FakeMtp::is_open() const {
  MutexLock lock(state_->mutex);
  return state_->open_handles > 0;
}

std::vector<std::filesystem::path> FakeMtp::download_paths() const {
  MutexLock lock(state_->mutex);
  return state_->download_paths;
}

std::unique_ptr<platform::MtpDevice> FakeMtp::open_first_device() {
  MutexLock lock(state_->mutex);
  if (auto failure = std::exchange(state_->open_failure, std::nullopt)) throw MtpError(*failure);
  if (!state_->attached) return nullptr;
  if (state_->open_handles > 0) {
    throw MtpError(std::string("could not open the MTP device ") + kDeviceName +
                   " (no permission, or in use by another program)");
  }
  ++state_->open_handles;
  ++state_->open_count;
  return std::make_unique<FakeMtpDevice>(state_);
}

}  // namespace tillport::test
