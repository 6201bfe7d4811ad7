// The service's own exception type. It captures the stack where it is
// thrown, so that a failed task can be logged with the place it arose.
// Header-only: the device libraries use it without linking the core.
#pragma once

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace tillport {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what), trace_() {}

  // The stack at the throw site.
  const boost::stacktrace::stacktrace& trace() const noexcept { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

// A failure's trace as the logs show it: the exception's type and message,
// then the stack captured where a tillport::Error was thrown (other
// exceptions carry no stack). Ends with a line feed.
inline std::string describe_trace(const std::exception& e) {
  std::ostringstream out;
  out << boost::core::demangle(typeid(e).name()) << ": " << e.what() << '\n';
  if (const auto* own = dynamic_cast<const Error*>(&e)) {
    out << own->trace();
  }
  std::string text = out.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace tillport
