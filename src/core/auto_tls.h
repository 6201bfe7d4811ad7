// HTTPS with the till's own certificates (`[server] tls = auto`): keeps the
// folder's certificates current while the service runs, and tells the
// server when its certificate is made anew.
//
// Threads: construct and refresh() from one thread at a time; current()
// from any thread. watch() starts one thread of its own, which ends with
// the object (at most a moment after it is told, never an hour).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "core/tls_authority.h"

namespace tillport::tls {

// How often the host's names and addresses, and the certificate's expiry,
// are looked at again.
inline constexpr std::chrono::hours kLookAgainEvery{1};

// The folder the certificates live in when `tls_folder` is not set: "tls"
// in the service's state folder, which is $STATE_DIRECTORY (systemd's
// StateDirectory=), else $XDG_STATE_HOME/tillport, else
// ~/.local/state/tillport.
std::filesystem::path default_tls_folder();

class AutoTls {
 public:
  struct Sources {
    std::function<std::string()> host_name;               // the host's name
    std::function<std::vector<std::string>()> addresses;  // its current addresses
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  };
  // Loads or makes the certificates at once (ensure_certificates, with
  // `privacy`, which must outlive this object); throws TlsFolderError when
  // the folder or a file in it cannot be used.
  AutoTls(std::filesystem::path folder, Sources sources, const FilePrivacy& privacy);
  ~AutoTls();
  AutoTls(const AutoTls&) = delete;
  AutoTls& operator=(const AutoTls&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  Certificates current() const;

  // Looks again; true when the server certificate was made anew (current()
  // then returns it). Throws as the constructor does; what was current
  // stays current then.
  bool refresh();

  // From now on, refresh() every `every` on a thread of its own, calling
  // `renewed` there with each new certificate; a failure is logged and
  // tried again at the next look. Call once.
  void watch(std::chrono::milliseconds every, std::function<void(const Certificates&)> renewed);

 private:
  const std::filesystem::path folder_;
  const Sources sources_;
  const FilePrivacy& privacy_;
  mutable Mutex mutex_;
  Certificates current_ TILLPORT_GUARDED_BY(mutex_);
  bool stopping_ TILLPORT_GUARDED_BY(mutex_) = false;
  std::condition_variable wake_;
  std::thread watcher_;
};

}  // namespace tillport::tls
