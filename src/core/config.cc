#include "core/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/ini_text.h"

namespace tillport {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Nesting of references: a cycle ("a = %(b)s", "b = %(a)s") reaches this
// bound and fails instead of recursing forever.
constexpr int kMaxInterpolationDepth = 10;
// Values that refer to each other many times over grow exponentially with
// depth ("a = %(b)s%(b)s...", "b = %(c)s%(c)s..."); a read gives up past
// these bounds instead of exhausting time or memory.
constexpr std::size_t kMaxReferences = 10000;
constexpr std::size_t kMaxInterpolatedSize = 1 << 20;

std::string describe_key(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] key " + ini::quote(key);
}

[[noreturn]] void fail_line(std::size_t line_number, std::string_view problem,
                            std::string_view line) {
  throw ConfigError("line " + std::to_string(line_number) + ": " + std::string(problem) + ": " +
                    ini::quote(line));
}

[[noreturn]] void fail_value(std::string_view section, std::string_view key, std::string_view value,
                             std::string_view problem) {
  throw ConfigError(describe_key(section, key) + ": value " + ini::quote(value) + " " +
                    std::string(problem));
}

// Splits on "\n", "\r\n" and a lone "\r", as text files from any system come.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && ini::is_blank(line[n])) ++n;
  return n;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

long long parse_int(std::string_view section, std::string_view key, const std::string& value) {
  std::string_view text = ini::trim(value);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) fail_value(section, key, value, "is not an integer");
  // from_chars takes a minus sign but not a plus sign.
  const char* first = text.front() == '-' ? text.data() : digits.data();
  long long result = 0;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), result);
  if (ec == std::errc::result_out_of_range) fail_value(section, key, value, "is out of range");
  if (ec != std::errc() || end != text.data() + text.size()) {
    fail_value(section, key, value, "is not an integer");
  }
  return result;
}

double parse_number(std::string_view section, std::string_view key, const std::string& value) {
  std::string_view text = ini::trim(value);
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // A digit or a point must follow the sign: this turns away "inf", "nan"
  // and a second sign, all of which from_chars would take.
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) {
    fail_value(section, key, value, "is not a number");
  }
  const char* first = text.front() == '-' ? text.data() : body.data();
  double result = 0;
  auto [end, ec] =
      std::from_chars(first, text.data() + text.size(), result, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) fail_value(section, key, value, "is out of range");
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(result)) {
    fail_value(section, key, value, "is not a number");
  }
  return result;
}

bool parse_bool(std::string_view section, std::string_view key, const std::string& value) {
  const std::string word = ini::lower(ini::trim(value));
  if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  fail_value(section, key, value, "is not a boolean (1/yes/true/on or 0/no/false/off)");
}

}  // namespace

const std::string* Config::Section::find(std::string_view lower_key) const {
  auto it = index.find(lower_key);
  return it == index.end() ? nullptr : &entries[it->second].second;
}

Config::Config() { defaults_.name = std::string(kDefaultSection); }

Config Config::parse(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  Config config;
  bool seen_defaults = false;
  Section* section = nullptr;    // where entries go
  std::string* value = nullptr;  // the value that an indented line continues
  std::size_t entry_indent = 0;
  // Blank lines seen since the value's last line: they belong to the value
  // only if another indented line follows, so trailing ones are dropped.
  std::size_t blank_lines = 0;

  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t line_number = i + 1;
    const std::string_view line = lines[i];
    const std::string_view content = ini::trim(line);
    if (content.empty()) {
      ++blank_lines;
      continue;
    }
    if (content.front() == '#' || content.front() == ';') continue;
    const std::size_t indent = indent_of(line);
    if (value != nullptr && indent > entry_indent) {
      value->append(blank_lines + 1, '\n');
      *value += content;
      blank_lines = 0;
      continue;
    }
    entry_indent = indent;
    value = nullptr;
    blank_lines = 0;

    if (content.front() == '[') {
      if (content.size() < 3 || content.back() != ']') {
        fail_line(line_number, "malformed section header", line);
      }
      const std::string_view name = content.substr(1, content.size() - 2);
      if (name == kDefaultSection) {
        if (seen_defaults) fail_line(line_number, "section DEFAULT occurs twice", line);
        seen_defaults = true;
        section = &config.defaults_;
        continue;
      }
      if (config.section_index_.count(name) != 0) {
        fail_line(line_number, "section [" + std::string(name) + "] occurs twice", line);
      }
      config.section_index_.emplace(std::string(name), config.sections_.size());
      config.sections_.push_back(Section{std::string(name), {}, {}});
      section = &config.sections_.back();
      continue;
    }

    if (section == nullptr) fail_line(line_number, "entry before the first section header", line);
    const std::size_t separator = content.find_first_of("=:");
    if (separator == std::string_view::npos) {
      fail_line(line_number, "entry without \"=\" or \":\"", line);
    }
    std::string key = ini::lower(ini::trim(content.substr(0, separator)));
    if (key.empty()) fail_line(line_number, "entry without a key", line);
    if (section->index.count(key) != 0) {
      fail_line(line_number, "key " + ini::quote(key) + " occurs twice in [" + section->name + "]",
                line);
    }
    section->index.emplace(key, section->entries.size());
    section->entries.emplace_back(std::move(key),
                                  std::string(ini::trim(content.substr(separator + 1))));
    value = &section->entries.back().second;
  }
  return config;
}

Config Config::load(const fs::path& file) {
  const std::string name = ini::quote(file.string());
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw ConfigError("Config file " + name + " is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw ConfigError("Cannot read config file " + name + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ConfigError("Cannot read config file " + name);
  try {
    return parse(text.str());
  } catch (const ConfigError& e) {
    throw ConfigError("Config file " + name + ", " + e.what());
  }
}

const Config::Section* Config::section_ptr(std::string_view section) const {
  if (section == kDefaultSection) return &defaults_;
  auto it = section_index_.find(section);
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const std::string* Config::lookup(std::string_view section, std::string_view key) const {
  const Section* own = section_ptr(section);
  if (own == nullptr) return nullptr;
  const std::string lower_key = ini::lower(key);
  if (const std::string* value = own->find(lower_key)) return value;
  return defaults_.find(lower_key);
}

const std::string& Config::require(std::string_view section, std::string_view key) const {
  if (section_ptr(section) == nullptr) {
    throw ConfigError("Config has no section [" + std::string(section) + "] (reading key " +
                      ini::quote(key) + ")");
  }
  const std::string* value = lookup(section, key);
  if (value == nullptr) {
    throw ConfigError("Config section [" + std::string(section) + "] has no key " +
                      ini::quote(key));
  }
  return *value;
}

// Expands one value's references; referenced values are expanded in the
// context of the section being read, as DEFAULT's values are.
class Config::Expander {
 public:
  Expander(const Config& config, std::string_view section, std::string_view key,
           const std::string& raw)
      : config_(config), section_(section), key_(key), raw_(raw) {}

  std::string run() {
    expand(raw_, 1);
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw ConfigError(describe_key(section_, key_) + ": bad interpolation in value " +
                      ini::quote(raw_) + ": " + problem);
  }

  void expand(std::string_view rest, int depth) {
    if (depth > kMaxInterpolationDepth) {
      fail("references nested deeper than " + std::to_string(kMaxInterpolationDepth) +
           " (a cycle?)");
    }
    while (!rest.empty()) {
      const std::size_t percent = rest.find('%');
      out_ += rest.substr(0, percent);
      if (percent == std::string_view::npos) break;
      rest.remove_prefix(percent);
      if (rest.size() >= 2 && rest[1] == '%') {
        out_ += '%';
        rest.remove_prefix(2);
      } else if (rest.size() >= 2 && rest[1] == '(') {
        const std::size_t close = rest.find(')');
        if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
            rest[close + 1] != 's') {
          fail("bad reference " + ini::quote(rest.substr(0, 40)) + " (expected %(name)s)");
        }
        const std::string_view name = rest.substr(2, close - 2);
        rest.remove_prefix(close + 2);
        if (++references_ > kMaxReferences) fail("too many references");
        const std::string* value = config_.lookup(section_, name);
        if (value == nullptr) fail("it refers to " + ini::quote(name) + ", which is missing");
        if (value->find('%') == std::string::npos) {
          out_ += *value;
        } else {
          expand(*value, depth + 1);
        }
      } else {
        fail("'%' must be followed by '%' or '(', found " + ini::quote(rest.substr(0, 40)));
      }
      if (out_.size() > kMaxInterpolatedSize) fail("the result is too long");
    }
  }

  const Config& config_;
  std::string_view section_;
  std::string_view key_;
  const std::string& raw_;
  std::string out_;
  std::size_t references_ = 0;
};

std::string Config::interpolate(std::string_view section, std::string_view key,
                                const std::string& raw) const {
  if (raw.find('%') == std::string::npos) return raw;
  return Expander(*this, section, key, raw).run();
}

bool Config::has_section(std::string_view section) const {
  return section_index_.count(section) != 0;
}

bool Config::has_option(std::string_view section, std::string_view key) const {
  return lookup(section, key) != nullptr;
}

std::string Config::get(std::string_view section, std::string_view key) const {
  return interpolate(section, key, require(section, key));
}

std::string Config::get(std::string_view section, std::string_view key,
                        std::string_view fallback) const {
  const std::string* raw = lookup(section, key);
  return raw == nullptr ? std::string(fallback) : interpolate(section, key, *raw);
}

long long Config::get_int(std::string_view section, std::string_view key) const {
  return parse_int(section, key, get(section, key));
}

long long Config::get_int(std::string_view section, std::string_view key,
                          long long fallback) const {
  const std::string* raw = lookup(section, key);
  return raw == nullptr ? fallback : parse_int(section, key, interpolate(section, key, *raw));
}

namespace {

long long in_range(std::string_view section, std::string_view key, long long value, long long low,
                   long long high) {
  if (value < low || value > high) {
    throw ConfigError(describe_key(section, key) + ": " + std::to_string(value) +
                      " is out of range (" + std::to_string(low) + " to " + std::to_string(high) +
                      ")");
  }
  return value;
}

}  // namespace

long long Config::get_int(std::string_view section, std::string_view key, long long low,
                          long long high) const {
  return in_range(section, key, get_int(section, key), low, high);
}

long long Config::get_int(std::string_view section, std::string_view key, long long fallback,
                          long long low, long long high) const {
  return in_range(section, key, get_int(section, key, fallback), low, high);
}

double Config::get_number(std::string_view section, std::string_view key) const {
  return parse_number(section, key, get(section, key));
}

double Config::get_number(std::string_view section, std::string_view key, double fallback) const {
  const std::string* raw = lookup(section, key);
  return raw == nullptr ? fallback : parse_number(section, key, interpolate(section, key, *raw));
}

bool Config::get_bool(std::string_view section, std::string_view key) const {
  return parse_bool(section, key, get(section, key));
}

bool Config::get_bool(std::string_view section, std::string_view key, bool fallback) const {
  const std::string* raw = lookup(section, key);
  return raw == nullptr ? fallback : parse_bool(section, key, interpolate(section, key, *raw));
}

std::string Config::get_raw(std::string_view section, std::string_view key) const {
  return require(section, key);
}

std::vector<std::string> Config::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::string> Config::keys(std::string_view section) const {
  const Section* own = section_ptr(section);
  if (own == nullptr) {
    throw ConfigError("Config has no section [" + std::string(section) + "]");
  }
  std::vector<std::string> names;
  for (const auto& entry : own->entries) names.push_back(entry.first);
  if (own != &defaults_) {
    for (const auto& entry : defaults_.entries) {
      if (own->find(entry.first) == nullptr) names.push_back(entry.first);
    }
  }
  return names;
}

std::vector<fs::path> config_candidates(const fs::path& code_dir) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // A working directory that no longer exists holds no file either.
  fs::path here = ec ? fs::path("config.ini") : cwd / "config.ini";
  return {here, (code_dir / ".." / "config" / "config.ini").lexically_normal(),
          system_config_file()};
}

fs::path find_config(const std::vector<fs::path>& candidates) {
  std::string looked;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (!looked.empty()) looked += ", ";
    looked += ini::quote(candidate.string());
  }
  throw ConfigError("Could not find config file (looking at " + looked + ").");
}

}  // namespace tillport
