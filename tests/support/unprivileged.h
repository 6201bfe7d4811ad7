// Running a piece of a test as a user the system refuses things to.
//
// A permission failure can only be seen by a process that lacks the
// permission. When the tests run as an ordinary user, a device of theirs
// with mode 000 is refused to them already, and `body` runs in place. When
// they run as root (a CI container), which every mode lets in, `body` runs
// in a forked child that has become the user nobody (no supplementary
// groups). The child must not start threads: after a fork only the calling
// thread exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tillport::test_support {

// What `body` returned (or "exception: <what>" when it threw, a line
// saying so when the child died); nothing when the process is root and
// cannot become nobody, so the caller can skip.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

}  // namespace tillport::test_support
