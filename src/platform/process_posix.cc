#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/file_descriptor.h"
#include "platform/process.h"

extern char** environ;

namespace tillport::platform {

namespace {

std::string describe(const std::vector<std::string>& argv) { return argv.empty() ? "" : argv[0]; }

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Waits for the child to end and gives its status in the shell's form.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return shell_status(status);
}

// The child's status once it ends before `deadline`; nothing if it is still
// running then. A child that closed its output may still be at work.
std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return shell_status(status);
    if (done < 0 && errno != EINTR) return 0;  // not our child any more: nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether the child has ended by `deadline`, leaving it unreaped: while
// it is a zombie its process group cannot be taken by another.
bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    const int done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // not our child any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Ends the child's process group (SIGTERM, and SIGKILL kTermGrace later or
// once the child has ended, for what it left behind), then reaps the child
// within kKillWait, or leaves that to a thread of its own.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  ended_by(pid, std::chrono::steady_clock::now() + kTermGrace);
  ::kill(-pid, SIGKILL);
  if (reap_by(pid, std::chrono::steady_clock::now() + kKillWait)) return;
  // Stuck where even SIGKILL waits (a device that does not answer): its
  // status is of no use any more, but it must not stay a zombie.
  std::thread([pid] { reap(pid); }).detach();
}

}  // namespace

CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty()) throw ProcessError("No program to run");
  const std::string name = describe(argv);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw ProcessError("Cannot run " + name + ": pipe: " + std::strerror(errno));
  }
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
  // Sockets of the server are not opened close-on-exec: without this the
  // child would hold connections of other requests open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // The service may ignore or block signals the child should have as usual.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  // A group of its own (its id the child's pid), so that ending the
  // program ends what it started too.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (spawned != 0) {
    throw ProcessError("Cannot run " + name + ": " + std::strerror(spawned));
  }
  write_end.reset();  // the child holds the only writer now: its end is our end of file

  CommandOutput output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string failure;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = name + " did not finish within " + std::to_string(timeout.count()) + " ms";
      break;
    }
    pollfd watch{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = "Cannot read the output of " + name + ": " + std::strerror(errno);
      break;
    }
    if (ready == 0) continue;  // the deadline is checked above
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got > 0) {
      if (output.text.size() + static_cast<std::size_t>(got) > kMaxOutput) {
        failure = name + " wrote more than " + std::to_string(kMaxOutput) + " bytes";
        break;
      }
      output.text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      failure = "Cannot read the output of " + name + ": " + std::strerror(errno);
      break;
    }
  }
  if (failure.empty()) {
    if (auto status = reap_by(pid, deadline)) {
      output.exit_status = *status;
      return output;
    }
    failure = name + " did not finish within " + std::to_string(timeout.count()) + " ms";
  }
  end_group(pid);
  throw ProcessError(failure);
}

}  // namespace tillport::platform
