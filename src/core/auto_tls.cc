/*
 * Holds the certificates that ensure_certificates() returns and swaps them under mutex_, so a
 * reader gets a whole copy, old or new. The constructor fills them, refresh() replaces them, and
 * the watch() thread calls refresh() once per interval until the destructor stops and joins it.
 * The slow certificate work runs before the lock is taken.
 */
#include "core/auto_tls.h"

#include <cstdlib>

#include "core/logging.h"

namespace fs = std::filesystem;

namespace tillport::tls {

fs::path default_tls_folder() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // systemd may give several folders, separated by colons: the first.
    std::string first(state);
    first = first.substr(0, first.find(':'));
    return fs::path(first) / "tls";
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "tillport" / "tls";
  }
  const char* home = std::getenv("HOME");
  // Without a usable HOME the folder is relative to the working directory.
  return fs::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "state" / "tillport" /
         "tls";
}

AutoTls::AutoTls(fs::path folder, Sources sources, const FilePrivacy& privacy)
    : folder_(std::move(folder)), sources_(std::move(sources)), privacy_(privacy) {
  Certificates made =
      ensure_certificates(folder_, identity_of_host(sources_.host_name(), sources_.addresses()),
                          sources_.now(), privacy_);
  MutexLock lock(mutex_);
  current_ = std::move(made);
}

AutoTls::~AutoTls() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex, so the watcher cannot miss it between testing stopping_ and starting to
    // wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

Certificates AutoTls::current() const {
  MutexLock lock(mutex_);
  return current_;
}

bool AutoTls::refresh() {
  Certificates made =
      ensure_certificates(folder_, identity_of_host(sources_.host_name(), sources_.addresses()),
                          sources_.now(), privacy_);
  const bool renewed = made.made_server;
  MutexLock lock(mutex_);
  current_ = std::move(made);
  return renewed;
}

void AutoTls::watch(std::chrono::milliseconds every,
                    std::function<void(const Certificates&)> renewed) {
  watcher_ = std::thread([this, every, renewed = std::move(renewed)] {
    auto& log = logging::get_logger("tillport");
    MutexLock lock(mutex_);
    while (!stopping_) {
      // Fixed before the inner loop, so going round that loop again does not lengthen the
      // interval.
      const auto next = std::chrono::steady_clock::now() + every;
      while (!stopping_ && lock.wait_until(wake_, next)) {
      }
      if (stopping_) break;
      // refresh() and current() lock mutex_ themselves, and `renewed` may take its time.
      lock.unlock();
      try {
        if (refresh()) {
          log.info("HTTPS: made a new server certificate in " + folder_.string());
          renewed(current());
        }
      } catch (const std::exception& e) {
        log.error(std::string("HTTPS: the certificates could not be renewed: ") + e.what());
      }
      lock.lock();
    }
  });
}

}  // namespace tillport::tls
