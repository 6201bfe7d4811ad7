// The service's own exception type. It captures the stack where it is
// thrown, so that a failed task can be logged with the place it arose.
//
// Causes: a layer that turns a lower failure into its own error keeps the
// lower one as its cause with std::throw_with_nested, so the log shows both
// and callers can still ask what lay underneath (cause_of<T>).
//
// Header-only: every library uses it without linking the core.
#pragma once

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The failure `e` was thrown with (std::throw_with_nested), or null when it
// has none or its cause is not a std::exception. The result lives as long
// as `e`.
inline const std::exception* direct_cause(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return &inner;
  } catch (...) {
  }
  return nullptr;
}

// The first failure of type T in the chain of causes below `e` (`e` itself
// included), or null. Lets a caller tell, say, a permission failure from an
// unplugged device behind a generic connection error.
template <typename T>
const T* cause_of(const std::exception& e) {
  for (const std::exception* at = &e; at != nullptr; at = direct_cause(*at)) {
    if (const auto* wanted = dynamic_cast<const T*>(at)) return wanted;
  }
  return nullptr;
}

namespace detail {

// The exception's type as people read it: std::throw_with_nested throws a
// library type derived from the one given, named here by that one.
inline std::string type_name(const std::exception& e) {
  std::string name = boost::core::demangle(typeid(e).name());
  constexpr std::string_view kNested = "std::_Nested_exception<";
  if (name.starts_with(kNested) && name.ends_with('>')) {
    name = name.substr(kNested.size(), name.size() - kNested.size() - 1);
  }
  return name;
}

}  // namespace detail

// A failure's trace as the logs show it: the exception's type and message,
// then the stack captured where a tillport::Error was thrown (other
// exceptions carry no stack), then the same for each cause, introduced by
// "Caused by: ". Ends with a line feed.
inline std::string describe_trace(const std::exception& e) {
  std::ostringstream out;
  for (const std::exception* at = &e; at != nullptr; at = direct_cause(*at)) {
    if (at != &e) out << "Caused by: ";
    out << detail::type_name(*at) << ": " << at->what() << '\n';
    if (const auto* own = dynamic_cast<const Error*>(at)) {
      out << own->trace();
    }
  }
  std::string text = out.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace tillport
