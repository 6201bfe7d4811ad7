#include "support/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tillport::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::system_category().message(err));
}

int poll_timeout(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// While no slave descriptor is open the master reports a hang-up at once
// and for ever; a short sleep keeps the readers below from spinning.
void idle_until_next_try(Clock::time_point deadline) {
  const auto next = std::min(deadline, Clock::now() + milliseconds(5));
  std::this_thread::sleep_until(next);
}

// One read of whatever is there, waiting at most until the deadline.
// Empty when nothing came.
std::string read_chunk(int fd, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll on pseudo-terminal master");
    }
    if (ready == 0) {
      if (Clock::now() >= deadline) return {};
      continue;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) return std::string(buffer, static_cast<std::size_t>(count));
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count < 0 && errno != EIO) fail("read from pseudo-terminal master");
    // EIO or 0: no slave is open right now.
    if (Clock::now() >= deadline) return {};
    idle_until_next_try(deadline);
  }
}

}  // namespace

Pty::Pty(Slave slave) {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_) fail("posix_openpt");
  if (::grantpt(master_.get()) != 0) fail("grantpt");
  if (::unlockpt(master_.get()) != 0) fail("unlockpt");
  char name[128];
  if (const int err = ::ptsname_r(master_.get(), name, sizeof name); err != 0) {
    fail("ptsname_r", err);
  }
  slave_path_ = name;
  const int flags = ::fcntl(master_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    fail("fcntl on pseudo-terminal master");
  }
  if (slave == Slave::keep_open) {
    slave_.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave_) fail("open " + slave_path_);
  }
}

termios Pty::slave_termios() const {
  platform::FileDescriptor temporary;
  int fd = slave_.get();
  if (fd < 0) {
    temporary.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!temporary) fail("open " + slave_path_);
    fd = temporary.get();
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) fail("tcgetattr " + slave_path_);
  return tio;
}

void Pty::set_slave_termios(const termios& tio) {
  platform::FileDescriptor temporary;
  int fd = slave_.get();
  if (fd < 0) {
    temporary.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!temporary) fail("open " + slave_path_);
    fd = temporary.get();
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) fail("tcsetattr " + slave_path_);
}

void Pty::write(std::string_view bytes, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno != EINTR && errno != EAGAIN) fail("write to pseudo-terminal master");
    if (Clock::now() >= deadline) {
      throw std::runtime_error("write to pseudo-terminal master timed out after " +
                               std::to_string(done) + " of " + std::to_string(bytes.size()) +
                               " bytes");
    }
    pollfd pfd{master_.get(), POLLOUT, 0};
    ::poll(&pfd, 1, std::min(poll_timeout(deadline), 5));
  }
}

std::string Pty::read_some(milliseconds timeout) const {
  return read_chunk(master_.get(), Clock::now() + timeout);
}

std::string Pty::read_exact(std::size_t n, milliseconds timeout) const {
  // Reads chunk by chunk; a chunk may overshoot n only if the port wrote
  // more, which the caller then sees as a longer result.
  return read_until([n](std::string_view got) { return got.size() >= n; }, timeout);
}

std::string Pty::read_until(char eol, milliseconds timeout) const {
  return read_until([eol](std::string_view got) { return got.find(eol) != std::string_view::npos; },
                    timeout);
}

std::string Pty::read_until(const std::function<bool(std::string_view)>& done,
                            milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (!done(got)) {
    std::string chunk = read_chunk(master_.get(), deadline);
    if (chunk.empty()) break;
    got += chunk;
  }
  return got;
}

std::string Pty::read_for(milliseconds duration) const {
  const auto deadline = Clock::now() + duration;
  std::string got;
  while (Clock::now() < deadline) got += read_chunk(master_.get(), deadline);
  return got;
}

PtySimulator::PtySimulator(Pty& pty, Responder respond) : pty_(pty), respond_(std::move(respond)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  thread_ = std::thread([this] { run(); });
}

PtySimulator::~PtySimulator() { stop(); }

void PtySimulator::stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

std::string PtySimulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool PtySimulator::wait_until(const std::function<bool(std::string_view)>& done,
                              milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_changed_.wait_for(lock, timeout, [&] { return done(received_); });
}

void PtySimulator::run() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {pty_.master_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "pseudo-terminal simulator: poll: " << std::strerror(errno);
      return;
    }
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    const ssize_t count = ::read(pty_.master_fd(), buffer, sizeof buffer);
    if (count <= 0) {
      if (count < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) {
        ADD_FAILURE() << "pseudo-terminal simulator: read: " << std::strerror(errno);
        return;
      }
      // No slave open right now: wait for one, or for stop().
      pollfd wake{wake_read_.get(), POLLIN, 0};
      if (::poll(&wake, 1, 5) > 0) return;
      continue;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(count));
    {
      std::lock_guard lock(mutex_);
      received_.append(chunk);
    }
    received_changed_.notify_all();
    try {
      const std::string reply = respond_(chunk);
      if (!reply.empty()) pty_.write(reply);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "pseudo-terminal simulator: " << e.what();
    }
  }
}

DeviceLink::DeviceLink(std::string_view name) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "tillport-dev-XXXXXX").string();
  if (ec) pattern = "/tmp/tillport-dev-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
  dir_ = pattern;
  path_ = dir_ + "/" + std::string(name);
}

DeviceLink::~DeviceLink() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DeviceLink::point_to(const std::string& target) {
  const std::string fresh = path_ + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) fail("symlink " + fresh);
  if (::rename(fresh.c_str(), path_.c_str()) != 0) fail("rename " + fresh);
}

void DeviceLink::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("unlink " + path_);
}

}  // namespace tillport::test
