#include "support/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tillport::test_support {

std::optional<std::string> find_chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return std::string(name);
  }
  return std::nullopt;
}

namespace {

// Starts Chromium headless with its profile in `profile` and `extra`
// arguments before `url`, in a process group of its own (so that its
// helpers stop with it), standard output to `out`. Returns its pid.
pid_t start_chromium(const std::string& chromium, const std::string& profile,
                     std::vector<std::string> extra, const std::string& url,
                     const std::string& out) {
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  for (auto& a : extra) args.push_back(std::move(a));
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, chromium.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + chromium);
  return pid;
}

}  // namespace

std::string dump_dom(const std::string& chromium, const std::string& url,
                     std::chrono::milliseconds budget, std::chrono::milliseconds timeout) {
  TempDir dir("tillport-chromium");
  const std::string out = (dir.path() / "dom.html").string();
  const pid_t pid = start_chromium(
      chromium, (dir.path() / "profile").string(),
      {"--virtual-time-budget=" + std::to_string(budget.count()), "--dump-dom"}, url, out);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error(chromium + " did not finish loading " + url);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Helpers it left behind go with its group.
  ::kill(-pid, SIGKILL);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(chromium + " failed on " + url);
  }
  return read_file(out);
}

HeadlessBrowser::HeadlessBrowser(const std::string& chromium, const std::string& url)
    : pid_(start_chromium(chromium, (profile_.path() / "profile").string(), {}, url,
                          "/dev/null")) {}

HeadlessBrowser::~HeadlessBrowser() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace tillport::test_support
