// The service's configuration: one INI file, parsed once at start-up and
// only read afterwards.
//
// The dialect:
// - "[name]" opens a section; section names compare exactly, key names
//   ignore letter case (they are stored lower-cased).
// - An entry is "key = value" or "key: value"; the first "=" or ":" on the
//   line separates. Blanks around key and value are trimmed; nothing after
//   the separator is the empty text. A key without a separator is an error.
// - A line whose first non-blank character is "#" or ";" is a comment.
//   Comments stand on their own lines: "port = 3000 ; remark" has the value
//   "3000 ; remark".
// - A line indented deeper than the entry above it continues that entry's
//   value (the parts are joined with "\n"). Blank lines between such lines
//   stay in the value as empty lines; blank lines at its end are dropped.
//   Comment lines inside a value are skipped and do not end it: only a line
//   indented no deeper than the entry does.
// - The section DEFAULT gives its keys to every section.
// - On reading, "%(name)s" is replaced by the value of key `name` of the same
//   section (or of DEFAULT), recursively to a depth of 10; "%%" reads as "%";
//   any other "%" makes the read fail.
// - A section or a key that occurs twice, an entry before the first section
//   header, and a malformed section header are errors.
// - A byte-order mark at the start of the text is skipped; the rest is taken
//   as bytes (UTF-8 assumed).
//
// Thread rules: a Config is a value. Its const members may be called from
// any number of threads at once; nothing in it changes after parsing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tillport {

// A configuration file that cannot be found, read or parsed, a read of a
// missing section or key, or a value that does not parse as the type read.
// The message names the file, line, section, key or value concerned.
class ConfigError : public Error {
 public:
  using Error::Error;
};

class Config {
 public:
  // An empty configuration: no sections, no DEFAULT keys.
  Config();

  // Parses `text`. Throws ConfigError naming the line number and quoting the
  // line of the first fault.
  static Config parse(std::string_view text);

  // Reads and parses `file`. Throws ConfigError naming the file when it
  // cannot be read or does not parse.
  static Config load(const std::filesystem::path& file);

  // Whether the file has a section of exactly this name. DEFAULT does not
  // count as a section here.
  bool has_section(std::string_view section) const;

  // Whether `key` can be read from `section`, counting DEFAULT's keys. False
  // when the section is missing. has_option("DEFAULT", key) tests DEFAULT.
  bool has_option(std::string_view section, std::string_view key) const;

  // Interpolated reads. The forms without a fallback throw ConfigError naming
  // [section] and key when either is missing; the fallback is returned only
  // in that case. A value that does not interpolate or does not parse as the
  // type read throws ConfigError quoting the value, with or without a
  // fallback. Section "DEFAULT" reads DEFAULT's own keys.
  std::string get(std::string_view section, std::string_view key) const;
  std::string get(std::string_view section, std::string_view key, std::string_view fallback) const;

  // A decimal whole number with an optional sign, blanks around it allowed,
  // within the range of long long.
  long long get_int(std::string_view section, std::string_view key) const;
  long long get_int(std::string_view section, std::string_view key, long long fallback) const;
  // The same, and a value outside low..high (inclusive) throws ConfigError
  // "[section] key 'k': v is out of range (low to high)". A fallback is
  // checked like a configured value.
  long long get_int(std::string_view section, std::string_view key, long long low,
                    long long high) const;
  long long get_int(std::string_view section, std::string_view key, long long fallback,
                    long long low, long long high) const;

  // A finite decimal number such as "0.05", "-3" or "1e3".
  double get_number(std::string_view section, std::string_view key) const;
  double get_number(std::string_view section, std::string_view key, double fallback) const;

  // 1, yes, true, on / 0, no, false, off in any letter case.
  bool get_bool(std::string_view section, std::string_view key) const;
  bool get_bool(std::string_view section, std::string_view key, bool fallback) const;

  // The value as written, without interpolation (for texts such as log
  // formats whose "%" signs are their own). Throws like get().
  std::string get_raw(std::string_view section, std::string_view key) const;

  // Section names in file order, without DEFAULT.
  std::vector<std::string> sections() const;

  // The keys readable from `section`, lower-cased: the section's own in file
  // order, then DEFAULT's that it does not override. "DEFAULT" lists
  // DEFAULT's keys. Throws ConfigError when the section is missing.
  std::vector<std::string> keys(std::string_view section) const;

 private:
  class Expander;
  struct Section {
    std::string name;
    // (lower-cased key, raw value) in file order.
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::size_t, std::less<>> index;  // key -> position in entries

    const std::string* find(std::string_view lower_key) const;
  };

  // The section named `section`, DEFAULT included; null when missing.
  const Section* section_ptr(std::string_view section) const;
  // The raw value of `key` in `section` or DEFAULT; null when either the
  // section or the key is missing.
  const std::string* lookup(std::string_view section, std::string_view key) const;
  // The raw value; throws ConfigError naming what is missing.
  const std::string& require(std::string_view section, std::string_view key) const;
  // `raw` with its references replaced; throws ConfigError on a bad one.
  std::string interpolate(std::string_view section, std::string_view key,
                          const std::string& raw) const;

  std::vector<Section> sections_;
  std::map<std::string, std::size_t, std::less<>> section_index_;  // name -> position
  Section defaults_;
};

// The three places a configuration file is looked for, in search order:
// <current directory>/config.ini, <code_dir>/../config/config.ini and
// system_config_file(). `code_dir` is the folder of the running
// executable with symbolic links resolved (see executable_dir()).
std::vector<std::filesystem::path> config_candidates(const std::filesystem::path& code_dir);

// The first candidate that names an existing regular file (a symbolic link
// to one counts); later candidates are not looked at. Throws ConfigError
// "Could not find config file (looking at '<a>', '<b>', '<c>')." when none
// does.
std::filesystem::path find_config(const std::vector<std::filesystem::path>& candidates);

// The folder that holds the running executable, symbolic links resolved.
// Throws Error when the system cannot tell.
std::filesystem::path executable_dir();

// The system's own place for the configuration, the third one searched:
// /etc/tillport/config.ini on Linux, %ProgramData%\Tillport\config.ini on
// Windows. Never throws.
std::filesystem::path system_config_file();

// Where the receipt previews' fonts (DejaVu Sans Mono) are: the system's
// font folder on Linux, the folder `fonts` beside the program on Windows,
// which has no such fonts of its own. Throws Error as executable_dir().
std::filesystem::path preview_font_dir();

}  // namespace tillport
