// An MTP device in memory, holding files that downloads write to real
// local paths, and that can be told to fail.
//
//   FakeMtp mtp;
//   mtp.attach();
//   const auto id = mtp.add_file("signature.svg", "<svg/>");
//   ... code under test opens the first device through `mtp` ...
//   EXPECT_FALSE(mtp.holds(id));   // deleted on the device
//
// Like a real device it takes one session at a time: an open while a
// handle is still open throws MtpError, as does any use of a released
// handle. Without attach() there is no device: open_first_device() returns
// null.
//
// The listing is the files in the order they were added; names may repeat
// (the same name in two folders). download() writes the file's content to
// the path it is given; a download told to fail half-way writes the first
// bytes first, as an interrupted transfer leaves them, and so does one of a
// file longer than its bound.
//
// Threads: every member may be called from any thread (one lock guards
// the fake and its handles). Downloads can be held at their start
// (hold_downloads), so that a test can make requests overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/mtp.h"

namespace tillport::test {

class FakeMtp final : public platform::Mtp {
 public:
  FakeMtp();
  ~FakeMtp() override;

  // Plugs the device in, or out (its files stay on it).
  void attach();
  void detach();

  // Adds a file at the end of the listing; returns its item id.
  std::uint32_t add_file(std::string name, std::string content);
  // Whether the file is still on the device.
  bool holds(std::uint32_t item_id) const;
  // The device's files, in listing order.
  std::vector<platform::MtpFile> files() const;

  // The next call of that kind throws MtpError with `message`; later ones
  // succeed again. A failed download first writes `bytes_written` bytes of
  // the file (none by default) to its path.
  void fail_next_open(std::string message);
  void fail_next_listing(std::string message);
  void fail_next_download(std::string message, std::size_t bytes_written = 0);
  void fail_next_remove(std::string message);

  // While held, a download waits at its start until release_downloads().
  void hold_downloads();
  void release_downloads();
  // Waits until a download is waiting at the hold; false after `timeout`.
  bool wait_for_held_download(std::chrono::milliseconds timeout) const;

  int open_count() const;     // successful opens
  int release_count() const;  // releases of an open handle
  bool is_open() const;       // a handle is open now
  // Every path a download was asked to write, in order.
  std::vector<std::filesystem::path> download_paths() const;

  std::unique_ptr<platform::MtpDevice> open_first_device() override;

 private:
  friend class FakeMtpDevice;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tillport::test
