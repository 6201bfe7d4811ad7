#include "support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "platform/file_descriptor.h"

namespace tillport::test_support {

namespace {

constexpr uid_t kNobody = 65534;
// The child's exit status when it could not drop root.
constexpr int kCannotDrop = 3;

std::string run_caught(const std::function<std::string()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

}  // namespace

std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return run_caught(body);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  platform::FileDescriptor read_end(fds[0]);
  platform::FileDescriptor write_end(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    read_end.reset();
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(kCannotDrop);
    }
    const std::string result = run_caught(body);
    std::size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = ::write(write_end.get(), result.data() + done, result.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    // No destructors, no exit handlers: they belong to the parent's test.
    ::_exit(0);
  }
  write_end.reset();
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
  // A child that died says so, rather than pass for a skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the unprivileged child ended abnormally (wait status " + std::to_string(status) + ")";
  }
  return result;
}

}  // namespace tillport::test_support
