// Running a helper program without a shell: its output and error together,
// its status, and the failures of a program that is missing or too slow.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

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
