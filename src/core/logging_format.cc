#include "core/logging_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/utf8.h"
#include "core/config.h"
#include "core/ini_text.h"

namespace tillport::logging::detail {

namespace {

// Bounds a width or precision so that one record cannot ask for gigabytes.
constexpr int kMaxWidth = 1000;

enum class Kind { text, integer, real, empty };

struct FieldInfo {
  std::string_view name;
  int field;  // Formatter::Field, as an int to keep the table outside the class
  Kind kind;
};

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `count` code points of `text`.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

bool has_flag(std::string_view flags, char flag) {
  return flags.find(flag) != std::string_view::npos;
}

// Text under "%-10.3s": precision cuts, width pads, both in characters.
void append_text(std::string& out, std::string_view text, std::string_view flags, int width,
                 int precision) {
  if (precision >= 0) text = first_code_points(text, static_cast<std::size_t>(precision));
  const std::size_t length = code_points(text);
  const std::size_t pad =
      width > 0 && static_cast<std::size_t>(width) > length ? width - length : 0;
  if (has_flag(flags, '-')) {
    out += text;
    out.append(pad, ' ');
  } else {
    out.append(pad, ' ');
    out += text;
  }
}

std::string hex_escape(unsigned value, int digits, char kind) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, value);
  return buf;
}

// A text as the "r" conversion shows it: quoted, control characters
// escaped; with "a" (`ascii_only`) other non-ASCII characters escaped too.
std::string repr(std::string_view text, bool ascii_only) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += hex_escape(c, 2, 'x');
    } else if (c < 0x80 || !ascii_only) {
      out += static_cast<char>(c);
    } else {
      // A stray byte is shown as itself.
      const utf8::Decoded step = utf8::decode(text.substr(i));
      if (!step.valid) {
        out += hex_escape(c, 2, 'x');
        continue;
      }
      i += step.length - 1;
      const unsigned cp = step.code_point;
      out += cp <= 0xFF     ? hex_escape(cp, 2, 'x')
             : cp <= 0xFFFF ? hex_escape(cp, 4, 'u')
                            : hex_escape(cp, 8, 'U');
    }
  }
  out += quote;
  return out;
}

// A float as "%(created)s" shows it in existing log formats: the shortest
// text that reads back the same, always with a point or an exponent
// ("896.0", "1e+16").
std::string repr(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool scientific = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (!scientific && text.find('.') == std::string::npos) text += ".0";
  return text;
}

void append_integer(std::string& out, long long value, std::string_view flags, int width,
                    int precision, char conversion) {
  const bool negative = value < 0;
  const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
  const int base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, end);
  if (conversion == 'X') {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (precision > 0 && digits.size() < static_cast<std::size_t>(precision)) {
    digits.insert(0, precision - digits.size(), '0');
  }
  std::string head = negative ? "-" : has_flag(flags, '+') ? "+" : has_flag(flags, ' ') ? " " : "";
  if (has_flag(flags, '#') && base != 10)
    head += conversion == 'o' ? "0o" : conversion == 'X' ? "0X" : "0x";
  const std::size_t length = head.size() + digits.size();
  const std::size_t pad =
      width > 0 && static_cast<std::size_t>(width) > length ? width - length : 0;
  if (has_flag(flags, '-')) {
    out += head + digits;
    out.append(pad, ' ');
  } else if (has_flag(flags, '0')) {
    out += head;
    out.append(pad, '0');
    out += digits;
  } else {
    out.append(pad, ' ');
    out += head + digits;
  }
}

void append_real(std::string& out, double value, std::string_view flags, int width, int precision,
                 char conversion) {
  std::string pattern = "%";
  pattern += flags;
  if (width >= 0) pattern += std::to_string(width);
  if (precision >= 0) pattern += "." + std::to_string(precision);
  pattern += conversion;
  const int size = std::snprintf(nullptr, 0, pattern.c_str(), value);
  if (size <= 0) return;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern.c_str(), value);
  text.resize(static_cast<std::size_t>(size));
  out += text;
}

bool is_integer_conversion(char c) {
  return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}

bool is_text_conversion(char c) { return c == 's' || c == 'r' || c == 'a'; }

}  // namespace

std::string level_name(int levelno) {
  switch (levelno) {
    case 0:
      return "NOTSET";
    case 10:
      return "DEBUG";
    case 20:
      return "INFO";
    case 30:
      return "WARNING";
    case 40:
      return "ERROR";
    case 50:
      return "CRITICAL";
    default:
      return "Level " + std::to_string(levelno);
  }
}

Formatter Formatter::compile(std::string_view format, std::string_view datefmt) {
  static const FieldInfo kFields[] = {
      {"asctime", static_cast<int>(Field::asctime), Kind::text},
      {"created", static_cast<int>(Field::created), Kind::real},
      {"levelname", static_cast<int>(Field::levelname), Kind::text},
      {"levelno", static_cast<int>(Field::levelno), Kind::integer},
      {"name", static_cast<int>(Field::name), Kind::text},
      {"message", static_cast<int>(Field::message), Kind::text},
      {"msg", static_cast<int>(Field::message), Kind::text},
      {"msecs", static_cast<int>(Field::msecs), Kind::real},
      {"relativeCreated", static_cast<int>(Field::relative_created), Kind::real},
      {"process", static_cast<int>(Field::process), Kind::integer},
      {"processName", static_cast<int>(Field::process_name), Kind::text},
      {"thread", static_cast<int>(Field::thread), Kind::integer},
      {"threadName", static_cast<int>(Field::thread_name), Kind::text},
      {"pathname", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"filename", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"module", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"funcName", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"lineno", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"args", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"exc_info", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"exc_text", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"stack_info", static_cast<int>(Field::unknown_to_us), Kind::empty},
      {"taskName", static_cast<int>(Field::unknown_to_us), Kind::empty},
  };

  if (format.empty()) format = "%(message)s";
  auto fail = [&](const std::string& problem) {
    return ConfigError("format " + ini::quote(format) + ": " + problem);
  };

  Formatter formatter;
  formatter.datefmt_ = std::string(datefmt);
  std::string literal;
  bool any_field = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= format.size() || format[i + 1] != '(') {
      throw fail("'%' must be followed by '%' or '(field)', found " +
                 ini::quote(format.substr(i, 10)));
    }
    const std::size_t close = format.find(')', i + 2);
    if (close == std::string_view::npos) throw fail("unclosed field name");
    const std::string_view name = format.substr(i + 2, close - i - 2);
    const FieldInfo* info = nullptr;
    for (const FieldInfo& f : kFields) {
      if (f.name == name) info = &f;
    }
    if (info == nullptr) throw fail("unknown field " + ini::quote(name));

    Segment segment;
    segment.field = static_cast<Field>(info->field);
    std::size_t p = close + 1;
    while (p < format.size() &&
           std::string_view("-+ #0").find(format[p]) != std::string_view::npos) {
      segment.text += format[p++];
    }
    auto read_number = [&](int& target) {
      if (p < format.size() && format[p] == '*') {
        throw fail("'*' widths are not supported, in field " + ini::quote(name));
      }
      int value = 0;
      bool any = false;
      while (p < format.size() && format[p] >= '0' && format[p] <= '9') {
        value = value * 10 + (format[p++] - '0');
        any = true;
        if (value > kMaxWidth) {
          throw fail("width or precision above " + std::to_string(kMaxWidth) + " in field " +
                     ini::quote(name));
        }
      }
      return any ? (target = value, true) : false;
    };
    read_number(segment.width);
    if (p < format.size() && format[p] == '.') {
      ++p;
      segment.precision = 0;
      read_number(segment.precision);
    }
    if (p < format.size() && (format[p] == 'h' || format[p] == 'l' || format[p] == 'L')) ++p;
    if (p >= format.size()) throw fail("field " + ini::quote(name) + " has no conversion");
    const char conversion = format[p];
    const bool numeric = is_integer_conversion(conversion) ||
                         std::string_view("eEfFgG").find(conversion) != std::string_view::npos;
    if (!numeric && !is_text_conversion(conversion)) {
      throw fail("unsupported conversion " + ini::quote(std::string_view(&conversion, 1)) +
                 " in field " + ini::quote(name));
    }
    const bool suits = info->kind == Kind::empty || is_text_conversion(conversion) ||
                       (info->kind == Kind::integer && numeric) ||
                       (info->kind == Kind::real && numeric && conversion != 'o' &&
                        conversion != 'x' && conversion != 'X');
    if (!suits) {
      throw fail("conversion " + ini::quote(std::string_view(&conversion, 1)) +
                 " does not suit field " + ini::quote(name) +
                 (info->kind == Kind::text ? ", which is text" : ", which is not an integer"));
    }
    segment.conversion = conversion;

    if (!literal.empty()) {
      formatter.segments_.push_back(Segment{Field::literal, std::move(literal), -1, -1, 's'});
      literal.clear();
    }
    if (segment.field == Field::asctime) formatter.uses_time_ = true;
    formatter.segments_.push_back(std::move(segment));
    any_field = true;
    i = p + 1;
  }
  if (!any_field) throw fail("no %(field)s in it");
  if (!literal.empty()) {
    formatter.segments_.push_back(Segment{Field::literal, std::move(literal), -1, -1, 's'});
  }
  return formatter;
}

namespace {

constexpr long long kNanosPerSecond = 1000000000;

// Whole seconds and milliseconds of a time, also for times before 1970.
long long whole_seconds(long long ns) {
  return ns / kNanosPerSecond - (ns % kNanosPerSecond < 0 ? 1 : 0);
}
int milliseconds(long long ns) {
  return static_cast<int>((ns - whole_seconds(ns) * kNanosPerSecond) / 1000000);
}

}  // namespace

std::string Formatter::asctime(const LogRecord& record) const {
  const std::tm tm = local_time(static_cast<std::time_t>(whole_seconds(record.created_ns)));
  const char* pattern = datefmt_.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt_.c_str();
  std::string text;
  // strftime gives 0 both for "too small" and for an empty result.
  for (std::size_t size = 64; size <= 65536; size *= 4) {
    text.resize(size);
    const std::size_t n = std::strftime(text.data(), size, pattern, &tm);
    if (n > 0) {
      text.resize(n);
      break;
    }
    text.clear();
  }
  if (datefmt_.empty()) {
    char msecs[8];
    std::snprintf(msecs, sizeof msecs, ",%03d", milliseconds(record.created_ns));
    text += msecs;
  }
  return text;
}

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  const std::string time_text = uses_time_ ? asctime(record) : std::string();
  // msecs holds whole milliseconds, so "%(msecs)s" shows "896.0".
  const double msecs = milliseconds(record.created_ns);
  const double created = static_cast<double>(record.created_ns) / kNanosPerSecond;
  for (const Segment& s : segments_) {
    std::string_view text;
    std::string storage;
    bool is_text = true;
    long long integer = 0;
    double real = 0;
    bool is_real = false;
    switch (s.field) {
      case Field::literal:
        out += s.text;
        continue;
      case Field::asctime:
        text = time_text;
        break;
      case Field::levelname:
        storage = level_name(record.levelno);
        text = storage;
        break;
      case Field::name:
        text = record.name;
        break;
      case Field::message:
        text = record.message;
        break;
      case Field::process_name:
        text = "MainProcess";
        break;
      case Field::thread_name:
        text = record.thread_name;
        break;
      case Field::unknown_to_us:
        text = "";
        break;
      case Field::levelno:
        is_text = false;
        integer = record.levelno;
        break;
      case Field::process:
        is_text = false;
        integer = record.process;
        break;
      case Field::thread:
        is_text = false;
        integer = record.thread;
        break;
      case Field::created:
        is_text = false;
        is_real = true;
        real = created;
        break;
      case Field::msecs:
        is_text = false;
        is_real = true;
        real = msecs;
        break;
      case Field::relative_created:
        is_text = false;
        is_real = true;
        real = record.relative_created;
        break;
    }
    const std::string_view flags = s.text;
    if (is_text || s.field == Field::unknown_to_us) {
      if (s.conversion == 'r' || s.conversion == 'a') {
        if (s.field == Field::unknown_to_us) {
          append_text(out, "", flags, s.width, s.precision);
        } else {
          append_text(out, repr(text, s.conversion == 'a'), flags, s.width, s.precision);
        }
      } else {
        append_text(out, text, flags, s.width, s.precision);
      }
    } else if (is_text_conversion(s.conversion)) {
      append_text(out, is_real ? repr(real) : std::to_string(integer), flags, s.width, s.precision);
    } else if (is_integer_conversion(s.conversion)) {
      if (is_real) {
        // Truncated, as int() does; the fields shown this way are far
        // inside the range of long long.
        const double clamped = std::fmax(std::fmin(real, 9.2e18), -9.2e18);
        integer = static_cast<long long>(clamped);
      }
      append_integer(out, integer, flags, s.width, s.precision, s.conversion);
    } else {
      append_real(out, is_real ? real : static_cast<double>(integer), flags, s.width, s.precision,
                  s.conversion);
    }
  }
  return out;
}

}  // namespace tillport::logging::detail
