// Runs a function when the scope ends, on every path out of it (a failed
// ASSERT returns early, a throw unwinds). Tests use it to let go of what a
// thread of theirs waits for, before that thread is joined: declare it
// after the thread, so that it runs first.
#pragma once

#include <utility>

namespace tillport::test_support {

template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace tillport::test_support
