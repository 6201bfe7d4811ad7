// The service's own exception type. It captures the stack where it is
// thrown, so that a failed task can be logged with the place it arose.
//
// Traces. A stack is captured as raw return addresses (a few microseconds,
// a few hundred bytes) and written without looking up files or lines: the
// debug information that such a look-up reads is a hundred megabytes for
// this program, kept for the life of each thread that looks. A frame is
// written as its address, the function's name where the dynamic symbol
// table has it, and, once start-up has named a FrameLocator
// (set_frame_locator: the service's main sets platform::code_location), the
// file of code that holds it with the address's offset in that file, which
// `addr2line -f -C -e FILE OFFSET` turns into the function, file and line.
//
// Causes: a layer that turns a lower failure into its own error keeps the
// lower one as its cause with std::throw_with_nested, so the log shows both
// and callers can still ask what lay underneath (cause_of<T>).
//
// Header-only: every library uses it without linking the core.
#pragma once

#include <atomic>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cstdio>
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

// Names where a code address lies, as "FILE+0xOFFSET" ("" when unknown);
// must not allocate beyond its result, nor throw.
using FrameLocator = std::string (*)(const void* address);

namespace detail {

inline std::atomic<FrameLocator> g_frame_locator{nullptr};

}  // namespace detail

// From then on, traces name the file and offset of each frame through
// `locate` (null: no more). Any thread; meant for start-up.
inline void set_frame_locator(FrameLocator locate) { detail::g_frame_locator.store(locate); }

namespace detail {

// One frame of a trace: " 3# 0x55d0c1a2b3c4 name in FILE+0x1b3c3", the
// parts that are unknown left out; the number right-aligned on two places,
// so that no line of a trace begins with a letter.
inline void write_frame(std::ostream& out, std::size_t index,
                        const boost::stacktrace::frame& frame) {
  char address[2 + 2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%p", frame.address());
  char number[24];
  std::snprintf(number, sizeof number, "%2zu# ", index);
  out << number << address;
  // Through the dynamic symbol table (dladdr): no debug information read.
  const std::string name = frame.name();
  if (!name.empty()) out << ' ' << name;
  if (const FrameLocator locate = g_frame_locator.load()) {
    const std::string where = locate(frame.address());
    if (!where.empty()) out << " in " << where;
  }
  out << '\n';
}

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
// exceptions carry no stack), a frame a line (see Traces above), then the
// same for each cause, introduced by "Caused by: ". Ends with a line feed.
// Costs memory in proportion to its text only.
inline std::string describe_trace(const std::exception& e) {
  std::ostringstream out;
  for (const std::exception* at = &e; at != nullptr; at = direct_cause(*at)) {
    if (at != &e) out << "Caused by: ";
    out << detail::type_name(*at) << ": " << at->what() << '\n';
    if (const auto* own = dynamic_cast<const Error*>(at)) {
      const boost::stacktrace::stacktrace& trace = own->trace();
      for (std::size_t i = 0; i < trace.size(); ++i) detail::write_frame(out, i, trace[i]);
    }
  }
  std::string text = out.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace tillport
