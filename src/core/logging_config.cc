// Reading the logging sections of config.ini into a State.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "base/text.h"
#include "core/config.h"
#include "core/ini_text.h"
#include "core/logging_state.h"

namespace tillport::logging::detail {

namespace {

// A comma list such as "root, tillport"; "" is the empty list.
std::vector<std::string> split_names(std::string_view text, const std::string& where,
                                     bool allow_repeats) {
  std::vector<std::string> names;
  if (ini::trim(text).empty()) return names;
  for (const std::string& piece : text::split_at_commas(text)) {
    const std::string name(ini::trim(piece));
    if (name.empty()) throw ConfigError(where + ": empty name in " + ini::quote(text));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    } else if (!allow_repeats) {
      throw ConfigError(where + ": " + ini::quote(name) + " is listed twice");
    }
  }
  return names;
}

int parse_level(std::string_view text, const std::string& where) {
  static const std::pair<std::string_view, int> kLevels[] = {
      {"NOTSET", 0}, {"DEBUG", 10}, {"INFO", 20},     {"WARNING", 30},
      {"WARN", 30},  {"ERROR", 40}, {"CRITICAL", 50}, {"FATAL", 50},
  };
  for (const auto& [name, level] : kLevels) {
    if (text == name) return level;
  }
  throw ConfigError(where + ": unknown level " + ini::quote(text) +
                    " (DEBUG, INFO, WARNING, ERROR, CRITICAL or NOTSET)");
}

std::string section_name(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

void require_section(const Config& config, const std::string& section, std::string_view list,
                     std::string_view name) {
  if (!config.has_section(section)) {
    throw ConfigError("section [" + section + "] is missing (" + ini::quote(name) +
                      " is listed in [" + std::string(list) + "] keys)");
  }
}

// One argument of a handler's `args` tuple.
struct Arg {
  enum class Kind { stdout_stream, stderr_stream, text, integer } kind;
  std::string text;
  long long number = 0;
};

// The literal tuples that handler arguments are written as:
// "(sys.stdout,)", "('app.log', 'a')", "('app.log', 'a', 10*1024*1024, 5)".
class ArgsParser {
 public:
  ArgsParser(std::string_view text, std::string where) : text_(text), where_(std::move(where)) {}

  std::vector<Arg> parse() {
    std::vector<Arg> args;
    skip_blanks();
    expect('(');
    skip_blanks();
    bool last_was_comma = false;
    if (peek() == ')') {
      ++pos_;
    } else {
      while (true) {
        args.push_back(item());
        skip_blanks();
        if (peek() == ',') {
          ++pos_;
          last_was_comma = true;
          skip_blanks();
          if (peek() == ')') {
            ++pos_;
            break;
          }
          continue;
        }
        last_was_comma = false;
        expect(')');
        break;
      }
    }
    skip_blanks();
    if (pos_ != text_.size()) fail("text after the closing parenthesis");
    if (args.size() == 1 && !last_was_comma) fail("a single argument needs a comma: (x,)");
    return args;
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw ConfigError(where_ + ": args " + ini::quote(text_) + ": " + problem);
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip_blanks() {
    while (pos_ < text_.size() && ini::is_blank(text_[pos_])) ++pos_;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  Arg item() {
    const char c = peek();
    if (c == '\'' || c == '"') return Arg{Arg::Kind::text, quoted(false), 0};
    if ((c == 'r' || c == 'R') && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == '\'' || text_[pos_ + 1] == '"')) {
      ++pos_;
      return Arg{Arg::Kind::text, quoted(true), 0};
    }
    if (c >= '0' && c <= '9') return Arg{Arg::Kind::integer, {}, product()};
    std::string word;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '_' || text_[pos_] == '.')) {
      word += text_[pos_++];
    }
    if (word == "sys.stdout") return Arg{Arg::Kind::stdout_stream, {}, 0};
    if (word == "sys.stderr") return Arg{Arg::Kind::stderr_stream, {}, 0};
    if (word.empty()) word = std::string(text_.substr(pos_, 10));
    fail("unsupported argument " + ini::quote(word) +
         " (supported: sys.stdout, sys.stderr, quoted texts, whole numbers)");
  }

  std::string quoted(bool raw) {
    const char quote = text_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated text");
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c == '\\' && !raw && pos_ < text_.size()) {
        const char e = text_[pos_++];
        switch (e) {
          case '\\':
            out += '\\';
            break;
          case '\'':
            out += '\'';
            break;
          case '"':
            out += '"';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:  // unknown escapes stay as written ("C:\logs" keeps its backslash)
            out += '\\';
            out += e;
        }
      } else if (c == '\\' && raw && pos_ < text_.size() && text_[pos_] == quote) {
        out += '\\';
        out += text_[pos_++];
      } else {
        out += c;
      }
    }
  }

  // A whole number, or a product of them such as 10*1024*1024.
  long long product() {
    long long result = integer();
    while (true) {
      skip_blanks();
      if (peek() != '*') return result;
      ++pos_;
      skip_blanks();
      if (__builtin_mul_overflow(result, integer(), &result)) fail("number too large");
    }
  }

  long long integer() {
    if (!(peek() >= '0' && peek() <= '9')) fail("expected a whole number");
    long long value = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '_' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
        ++pos_;
        continue;
      }
      if (c < '0' || c > '9') break;
      if (__builtin_mul_overflow(value, 10, &value) ||
          __builtin_add_overflow(value, c - '0', &value)) {
        fail("number too large");
      }
      ++pos_;
    }
    return value;
  }

  std::string_view text_;
  std::string where_;
  std::size_t pos_ = 0;
};

// How to open one handler's destination; opened only once the whole
// configuration has been read without fault.
struct Destination {
  enum class Kind { stdout_stream, stderr_stream, file, rotating } kind = Kind::stderr_stream;
  std::string path;
  bool truncate = false;
  long long max_bytes = 0;
  long long backups = 0;
};

std::string_view strip_class_prefix(std::string_view name) {
  for (std::string_view prefix : {"logging.handlers.", "logging.", "handlers."}) {
    if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  }
  return name;
}

Destination read_destination(const Config& config, const std::string& section) {
  const std::string where = "[" + section + "]";
  const std::string class_text = config.get(section, "class");
  const std::string_view class_name = strip_class_prefix(ini::trim(class_text));
  const std::string args_text = config.get(section, "args", "()");
  if (config.has_option(section, "kwargs") && ini::trim(config.get(section, "kwargs")) != "{}") {
    throw ConfigError(where + ": kwargs are not supported");
  }
  const std::vector<Arg> args = ArgsParser(args_text, where).parse();
  auto bad_args = [&](std::string_view expected) {
    return ConfigError(where + ": args " + ini::quote(args_text) + " do not suit " +
                       std::string(class_name) + ", which takes " + std::string(expected));
  };

  Destination d;
  if (class_name == "StreamHandler") {
    if (args.empty()) return d;  // standard error, the schema's default stream
    if (args.size() == 1 && args[0].kind == Arg::Kind::stdout_stream) {
      d.kind = Destination::Kind::stdout_stream;
      return d;
    }
    if (args.size() == 1 && args[0].kind == Arg::Kind::stderr_stream) return d;
    throw bad_args("(sys.stdout,) or (sys.stderr,)");
  }
  const bool rotating = class_name == "RotatingFileHandler";
  if (class_name != "FileHandler" && !rotating) {
    throw ConfigError(where + ": unsupported handler class " + ini::quote(class_text) +
                      " (StreamHandler, FileHandler or RotatingFileHandler)");
  }
  const std::string_view expected =
      rotating ? "('path', 'mode', maxBytes, backupCount)" : "('path',) or ('path', 'mode')";
  const std::size_t most = rotating ? 4 : 2;
  if (args.empty() || args.size() > most || args[0].kind != Arg::Kind::text ||
      (args.size() > 1 && args[1].kind != Arg::Kind::text) ||
      (args.size() > 2 && args[2].kind != Arg::Kind::integer) ||
      (args.size() > 3 && args[3].kind != Arg::Kind::integer)) {
    throw bad_args(expected);
  }
  d.kind = rotating ? Destination::Kind::rotating : Destination::Kind::file;
  d.path = args[0].text;
  if (d.path.empty()) throw ConfigError(where + ": empty log file path");
  const std::string mode = args.size() > 1 ? args[1].text : "a";
  if (mode != "a" && mode != "w") {
    throw ConfigError(where + ": unsupported file mode " + ini::quote(mode) + " ('a' or 'w')");
  }
  d.truncate = mode == "w";
  d.max_bytes = args.size() > 2 ? args[2].number : 0;
  d.backups = args.size() > 3 ? args[3].number : 0;
  // A file that rotates is always appended to, whatever the mode says.
  if (d.max_bytes > 0) d.truncate = false;
  return d;
}

SinkPtr open_destination(const Destination& d, const std::string& handler) {
  using Kind = Destination::Kind;
  if (d.kind == Kind::stdout_stream)
    return plain(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (d.kind == Kind::stderr_stream)
    return plain(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  try {
    std::error_code ec;
    // Only regular files rotate: renaming a device such as /dev/null away
    // would be harmful. Without backups there is nothing to rotate into, and
    // a rotation would only empty the file.
    const bool special =
        std::filesystem::exists(d.path, ec) && !std::filesystem::is_regular_file(d.path, ec);
    if (d.kind == Kind::rotating && d.max_bytes > 0 && d.backups > 0 && !special) {
      return plain(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          d.path, static_cast<std::size_t>(d.max_bytes), static_cast<std::size_t>(d.backups)));
    }
    return plain(std::make_shared<spdlog::sinks::basic_file_sink_mt>(d.path, d.truncate));
  } catch (const spdlog::spdlog_ex& e) {
    throw ConfigError("[handler_" + handler + "]: cannot open log file " + ini::quote(d.path) +
                      ": " + e.what());
  }
}

}  // namespace

std::shared_ptr<const State> read_configuration(const Config& config) {
  // Formatters.
  std::map<std::string, std::shared_ptr<const Formatter>> formatters;
  for (const std::string& name :
       split_names(config.get("formatters", "keys"), "[formatters] keys", false)) {
    const std::string section = section_name("formatter_", name);
    require_section(config, section, "formatters", name);
    const std::string where = "[" + section + "]";
    if (config.has_option(section, "style") && ini::trim(config.get_raw(section, "style")) != "%") {
      throw ConfigError(where + ": unsupported style " +
                        ini::quote(config.get_raw(section, "style")) + " (only '%')");
    }
    if (config.has_option(section, "class")) {
      const std::string cls(ini::trim(config.get(section, "class")));
      if (cls != "logging.Formatter" && cls != "Formatter") {
        throw ConfigError(where + ": unsupported formatter class " + ini::quote(cls));
      }
    }
    if (config.has_option(section, "defaults")) {
      throw ConfigError(where + ": formatter defaults are not supported");
    }
    const std::string format =
        config.has_option(section, "format") ? config.get_raw(section, "format") : "";
    const std::string datefmt =
        config.has_option(section, "datefmt") ? config.get_raw(section, "datefmt") : "";
    try {
      formatters[name] = std::make_shared<const Formatter>(Formatter::compile(format, datefmt));
    } catch (const ConfigError& e) {
      throw ConfigError(where + ": " + e.what());
    }
  }

  // Handlers, without opening anything yet.
  std::map<std::string, std::shared_ptr<Handler>> handlers;
  std::vector<std::pair<std::shared_ptr<Handler>, Destination>> to_open;
  for (const std::string& name :
       split_names(config.get("handlers", "keys"), "[handlers] keys", false)) {
    const std::string section = section_name("handler_", name);
    require_section(config, section, "handlers", name);
    const std::string where = "[" + section + "]";
    auto handler = std::make_shared<Handler>();
    handler->name = name;
    Destination destination = read_destination(config, section);
    if (config.has_option(section, "level")) {
      handler->level = parse_level(ini::trim(config.get(section, "level")), where);
    }
    const std::string formatter = std::string(ini::trim(config.get(section, "formatter", "")));
    if (formatter.empty()) {
      handler->formatter = std::make_shared<const Formatter>(Formatter::compile("", ""));
    } else {
      auto it = formatters.find(formatter);
      if (it == formatters.end()) {
        throw ConfigError(where + ": formatter " + ini::quote(formatter) +
                          " is not listed in [formatters] keys");
      }
      handler->formatter = it->second;
    }
    handlers[name] = handler;
    to_open.emplace_back(handler, std::move(destination));
  }

  // Loggers.
  auto state = std::make_shared<State>();
  const std::vector<std::string> loggers =
      split_names(config.get("loggers", "keys"), "[loggers] keys", false);
  if (std::find(loggers.begin(), loggers.end(), kRootName) == loggers.end()) {
    throw ConfigError("[loggers] keys must list root");
  }
  for (const std::string& name : loggers) {
    const std::string section = section_name("logger_", name);
    require_section(config, section, "loggers", name);
    const std::string where = "[" + section + "]";
    const bool is_root_entry = name == kRootName;
    LoggerSettings settings;
    settings.level = is_root_entry ? kWarning : kNotSet;
    if (config.has_option(section, "level")) {
      settings.level = parse_level(ini::trim(config.get(section, "level")), where);
    }
    std::string qualname(kRootName);
    if (!is_root_entry) {
      qualname = std::string(ini::trim(config.get(section, "qualname")));
      settings.propagate = config.get_int(section, "propagate", 1) != 0;
    }
    for (const std::string& handler :
         split_names(config.get(section, "handlers"), where + " handlers", true)) {
      auto it = handlers.find(handler);
      if (it == handlers.end()) {
        throw ConfigError(where + ": handler " + ini::quote(handler) +
                          " is not listed in [handlers] keys");
      }
      settings.handlers.push_back(it->second);
    }
    if (qualname.empty() || qualname == kRootName) {
      state->root = std::move(settings);
    } else {
      state->loggers[qualname] = std::move(settings);
    }
  }

  // Everything is valid: open the destinations.
  for (auto& [handler, destination] : to_open) {
    handler->sink = open_destination(destination, handler->name);
  }
  return state;
}

}  // namespace tillport::logging::detail
