// Running a helper program without a shell: its output and error together,
// its status, and the failures of a program that is missing or too slow.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tillport::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunCommandTest, TakesOutputAndErrorTogetherInTheirOrder) {
  const auto output = run_command({"sh", "-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(output.text, "one\ntwo\nthree\n");
  EXPECT_EQ(output.exit_status, 3);
}

// Arguments are passed as they are: no shell reads them.
TEST(RunCommandTest, ArgumentsReachTheProgramUnchanged) {
  const auto output = run_command({"printf", "%s|", "a b", "$HOME", "; echo no", "*"});
  EXPECT_EQ(output.text, "a b|$HOME|; echo no|*|");
  EXPECT_EQ(output.exit_status, 0);
}

TEST(RunCommandTest, AMissingProgramFails) {
  EXPECT_THROW(run_command({"tillport-no-such-program"}), ProcessError);
  EXPECT_THROW(run_command({}), ProcessError);
}

TEST(RunCommandTest, AProgramOverItsTimeIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_command({"sleep", "30"}, 200ms), ProcessError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // One that closes its output and goes on working is still bounded.
  EXPECT_THROW(run_command({"sh", "-c", "exec >&- 2>&-; exec sleep 30"}, 200ms), ProcessError);
}

// Whether process `pid` has ended (gone, or a zombie waiting for init).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Fake commands, shell scripts that misbehave as a helper program can: each
// writes the pid of a helper it started to a file, floods or hangs, and
// ignores SIGTERM (an ignored signal stays ignored in what it starts). The
// call fails within the time-out and the grace periods, with at most
// kMaxOutput kept, and neither the script nor its helper lives on.
TEST(RunCommandTest, AProgramThatFloodsOrHangsIgnoringSigtermIsEnded) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "helper.pid";
  const struct {
    const char* what;
    std::string body;
    std::chrono::milliseconds timeout;
    const char* failure;
  } cases[] = {
      {"floods its output", "while :; do echo 0123456789abcdef0123456789abcdef; done", 20s,
       "wrote more than 1048576 bytes"},
      {"floods from a helper", "yes flood; wait", 20s, "wrote more than 1048576 bytes"},
      {"hangs", "sleep 60; wait", 300ms, "did not finish within 300 ms"},
      {"hangs after closing its output", "exec >&- 2>&-; sleep 60; wait", 300ms,
       "did not finish within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto script = dir.path() / "fake-lsusb";
    test_support::write_file(script, "#!/bin/sh\ntrap '' TERM\nsleep 60 &\necho $! > '" +
                                         pid_file.string() + "'\n" + c.body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    try {
      run_command({script.string()}, c.timeout);
      ADD_FAILURE() << "no failure";
    } catch (const ProcessError& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
    // The time-out, 1 s of grace before SIGKILL, and a generous margin.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + kTermGrace + 8s);
    const pid_t helper = std::stoi(test_support::read_file(pid_file));
    EXPECT_TRUE(ends_within(helper, 5s)) << "the helper it started lives on";
  }
}

// The child sees no file of the service but its three standard ones, and
// reads nothing from the service's standard input.
TEST(RunCommandTest, TheChildInheritsNoOtherFile) {
  const int open_file = ::open("/dev/null", O_RDONLY);  // not close-on-exec, like a socket
  ASSERT_GE(open_file, 0);
  const auto output = run_command({"ls", "/proc/self/fd"});
  ::close(open_file);
  // ls's own descriptor on the folder it lists is the one more.
  EXPECT_EQ(output.text, "0\n1\n2\n3\n");
  EXPECT_EQ(run_command({"cat"}).text, "");
}

}  // namespace
}  // namespace tillport::platform
