#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace tillport {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// The message of the ConfigError that `f` throws; nothing when it throws none.
template <typename F>
std::optional<std::string> config_error(F f) {
  try {
    f();
  } catch (const ConfigError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// --- The dialect ----------------------------------------------------------

struct DialectCase {
  const char* label;
  std::string text;
  const char* section;
  const char* key;
  const char* expected;                  // the value read; null when an error is expected
  std::vector<std::string> error_parts;  // substrings of the error message
};

const DialectCase kDialect[] = {
    {"equals separator", "[s]\nkey = value\n", "s", "key", "value", {}},
    {"colon separator", "[s]\nkey: value\n", "s", "key", "value", {}},
    {"first separator wins, colon",
     "[s]\nurl: http://host:80/a=b\n",
     "s",
     "url",
     "http://host:80/a=b",
     {}},
    {"first separator wins, equals", "[s]\na = b:c\n", "s", "a", "b:c", {}},
    {"blanks trimmed", "[s]\n  key\t=\t  spaced value  \n", "s", "key", "spaced value", {}},
    {"empty value", "[s]\nkey =\n", "s", "key", "", {}},
    {"key letter case ignored", "[s]\nPort = 1\n", "s", "pORT", "1", {}},
    {"section letter case counts",
     "[Server]\nport = 1\n",
     "server",
     "port",
     nullptr,
     {"no section [server]", "'port'"}},
    {"hash comment", "[s]\n# key = 1\nkey = 2\n", "s", "key", "2", {}},
    {"indented semicolon comment", "[s]\nkey = 2\n   ; note\n", "s", "key", "2", {}},
    {"remark after a value belongs to it",
     "[s]\nport = 3000 ; remark\n",
     "s",
     "port",
     "3000 ; remark",
     {}},
    {"hash inside a value", "[s]\ncolor = #fff\n", "s", "color", "#fff", {}},
    {"continuation lines", "[s]\nlist = a\n  b\n\tc\n", "s", "list", "a\nb\nc", {}},
    {"empty value continued", "[s]\nkey =\n  a\n", "s", "key", "\na", {}},
    // Blank and comment lines inside a multi-line value: an indented line
    // after them still continues the value; only a line indented no deeper
    // than the entry ends it.
    {"blank line kept inside a value", "[s]\nlist = a\n\n  b\n", "s", "list", "a\n\nb", {}},
    {"several blank lines kept", "[s]\nlist = a\n\n\n  b\n", "s", "list", "a\n\n\nb", {}},
    {"line of blanks counts as blank", "[s]\nlist = a\n \t \n  b\n", "s", "list", "a\n\nb", {}},
    {"CRLF blank line kept", "[s]\r\nlist = a\r\n\r\n  b\r\n", "s", "list", "a\n\nb", {}},
    {"indented entry after a blank line is value text",
     "[s]\nlist = a\n\n  other = b\n",
     "s",
     "list",
     "a\n\nother = b",
     {}},
    {"indented entry after a blank line is no key",
     "[s]\nlist = a\n\n  other = b\n",
     "s",
     "other",
     nullptr,
     {"no key 'other'"}},
    {"empty value continued after a blank line", "[s]\nkey =\n\n  a\n", "s", "key", "\n\na", {}},
    {"blank lines at the end dropped", "[s]\nlist = a\n  b\n\n\n[t]\n", "s", "list", "a\nb", {}},
    {"blank lines at the end of the file dropped",
     "[s]\nlist = a\n  b\n\n\n",
     "s",
     "list",
     "a\nb",
     {}},
    {"unindented entry after a blank line ends the value",
     "[s]\nlist = a\n\nnext = b\n",
     "s",
     "list",
     "a",
     {}},
    {"unindented entry after a blank line is a key",
     "[s]\nlist = a\n\nnext = b\n",
     "s",
     "next",
     "b",
     {}},
    {"comment inside a value skipped", "[s]\nlist = a\n# c\n  b\n", "s", "list", "a\nb", {}},
    {"indented comment inside a value skipped",
     "[s]\nlist = a\n  ; c\n  b\n",
     "s",
     "list",
     "a\nb",
     {}},
    {"comment is not a blank line", "[s]\nlist = a\n# c\n\n  b\n", "s", "list", "a\n\nb", {}},
    {"blank line after a section header", "[s]\n\n  k = v\n", "s", "k", "v", {}},
    {"indented section header after a blank line is value text",
     "[s]\nlist = a\n\n  [t]\n",
     "s",
     "list",
     "a\n\n[t]",
     {}},
    {"equally indented line is a new entry", "[s]\n  a = 1\n  b = 2\n", "s", "a", "1", {}},
    {"deeper line continues an indented entry",
     "[s]\n  a = 1\n    b = 2\n",
     "s",
     "a",
     "1\nb = 2",
     {}},
    {"DEFAULT feeds every section", "[DEFAULT]\nunit = kg\n[s]\n", "s", "unit", "kg", {}},
    {"section overrides DEFAULT", "[DEFAULT]\nunit = kg\n[s]\nunit = lb\n", "s", "unit", "lb", {}},
    {"DEFAULT read directly", "[DEFAULT]\nunit = kg\n", "DEFAULT", "unit", "kg", {}},
    {"reference in the same section",
     "[s]\ndir = /var\nlog = %(dir)s/log\n",
     "s",
     "log",
     "/var/log",
     {}},
    {"reference to DEFAULT",
     "[DEFAULT]\nroot = /opt\n[s]\nbin = %(root)s/bin\n",
     "s",
     "bin",
     "/opt/bin",
     {}},
    {"DEFAULT value resolved in the section read",
     "[DEFAULT]\npath = %(base)s/x\n[s]\nbase = /b\n",
     "s",
     "path",
     "/b/x",
     {}},
    {"reference name ignores letter case", "[s]\nDir = /v\nlog = %(DIR)s\n", "s", "log", "/v", {}},
    {"nested references", "[s]\na = %(b)s!\nb = %(c)s?\nc = x\n", "s", "a", "x?!", {}},
    {"double percent", "[s]\nrate = 50%%\n", "s", "rate", "50%", {}},
    {"single percent", "[s]\nrate = 50%\n", "s", "rate", nullptr, {"[s] key 'rate'", "'50%'"}},
    {"percent before a letter",
     "[s]\nfmt = %d items\n",
     "s",
     "fmt",
     nullptr,
     {"[s] key 'fmt'", "'%d items'"}},
    {"reference cycle",
     "[s]\na = %(b)s\nb = %(a)s\n",
     "s",
     "a",
     nullptr,
     {"[s] key 'a'", "deeper than 10"}},
    {"reference to a missing key",
     "[s]\na = %(nope)s\n",
     "s",
     "a",
     nullptr,
     {"[s] key 'a'", "'nope'"}},
    {"reference without s",
     "[s]\na = %(b)d\nb = 1\n",
     "s",
     "a",
     nullptr,
     {"[s] key 'a'", "bad reference"}},
    {"reference not closed", "[s]\na = %(b\n", "s", "a", nullptr, {"bad reference"}},
    {"section twice", "[s]\n[t]\n[s]\n", "s", "k", nullptr, {"line 3", "[s]", "twice"}},
    {"DEFAULT twice", "[DEFAULT]\n[DEFAULT]\n", "s", "k", nullptr, {"line 2", "twice"}},
    {"key twice, letter case aside",
     "[s]\nKey = 1\nkey = 2\n",
     "s",
     "key",
     nullptr,
     {"line 3", "'key'", "twice"}},
    {"same key in two sections", "[s]\nkey = 1\n[t]\nkey = 2\n", "t", "key", "2", {}},
    {"entry before any section",
     "key = 1\n[s]\n",
     "s",
     "key",
     nullptr,
     {"line 1", "before the first section", "'key = 1'"}},
    {"key without separator",
     "[s]\nkey = 1\njust words\n",
     "s",
     "key",
     nullptr,
     {"line 3", "'just words'"}},
    {"separator without key", "[s]\n= value\n", "s", "key", nullptr, {"line 2", "without a key"}},
    {"unclosed section header",
     "[s\nk = v\n",
     "s",
     "k",
     nullptr,
     {"line 1", "malformed section header", "'[s'"}},
    {"text after a section header",
     "[s] extra\n",
     "s",
     "k",
     nullptr,
     {"line 1", "malformed section header"}},
    {"empty section name", "[]\n", "s", "k", nullptr, {"line 1", "malformed"}},
    {"control bytes quoted safely", "[s]\nbad\x01line\n", "s", "k", nullptr, {"'bad\\x01line'"}},
    {"byte-order mark skipped", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v", {}},
    {"CRLF line ends", "[s]\r\nk = v\r\n  w\r\n", "s", "k", "v\nw", {}},
    {"CR line ends", "[s]\rk = v\r", "s", "k", "v", {}},
    {"UTF-8 passes through",
     "[s]\nname = Caf\xC3\xA9 \xE2\x82\xAC\n",
     "s",
     "name",
     "Caf\xC3\xA9 \xE2\x82\xAC",
     {}},
    {"no final line end", "[s]\nk = v", "s", "k", "v", {}},
    {"missing key", "[s]\nk = v\n", "s", "other", nullptr, {"[s]", "no key 'other'"}},
    {"missing section", "[s]\nk = v\n", "t", "k", nullptr, {"no section [t]", "'k'"}},
};

class DialectTest : public ::testing::TestWithParam<DialectCase> {};

TEST_P(DialectTest, ReadsAsExpected) {
  const DialectCase& c = GetParam();
  std::string value;
  auto error = config_error([&] { value = Config::parse(c.text).get(c.section, c.key); });
  if (c.expected != nullptr) {
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(value, c.expected);
  } else {
    ASSERT_TRUE(error) << "read " << value;
    for (const std::string& part : c.error_parts) {
      EXPECT_NE(error->find(part), std::string::npos) << *error << "\nlacks: " << part;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Config, DialectTest, ::testing::ValuesIn(kDialect), [](const auto& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// --- Typed reads ----------------------------------------------------------

enum class Type { integer, number, boolean };

struct TypedCase {
  Type type;
  const char* value;
  std::optional<double> expected;  // booleans as 0/1; nothing: the read fails
};

const TypedCase kTyped[] = {
    {Type::integer, "3000", 3000},
    {Type::integer, "-5", -5},
    {Type::integer, "+7", 7},
    {Type::integer, "0", 0},
    {Type::integer, "9223372036854775807", 9223372036854775807.0},
    {Type::integer, "3000 ; remark", std::nullopt},
    {Type::integer, "12a", std::nullopt},
    {Type::integer, "1.5", std::nullopt},
    {Type::integer, "0x10", std::nullopt},
    {Type::integer, "1_000", std::nullopt},
    {Type::integer, "+-1", std::nullopt},
    {Type::integer, "-", std::nullopt},
    {Type::integer, "", std::nullopt},
    {Type::integer, "9223372036854775808", std::nullopt},
    {Type::integer, "99999999999999999999999", std::nullopt},
    {Type::number, "0.05", 0.05},
    {Type::number, "1e3", 1000},
    {Type::number, "-2.5", -2.5},
    {Type::number, "+3", 3},
    {Type::number, ".5", 0.5},
    {Type::number, "15", 15},
    {Type::number, "nan", std::nullopt},
    {Type::number, "inf", std::nullopt},
    {Type::number, "-inf", std::nullopt},
    {Type::number, "1e999", std::nullopt},
    {Type::number, "0x1p3", std::nullopt},
    {Type::number, "1.5x", std::nullopt},
    {Type::number, "1,5", std::nullopt},
    {Type::number, "", std::nullopt},
    {Type::boolean, "1", 1},
    {Type::boolean, "yes", 1},
    {Type::boolean, "TRUE", 1},
    {Type::boolean, "On", 1},
    {Type::boolean, "0", 0},
    {Type::boolean, "No", 0},
    {Type::boolean, "false", 0},
    {Type::boolean, "OFF", 0},
    {Type::boolean, "maybe", std::nullopt},
    {Type::boolean, "2", std::nullopt},
    {Type::boolean, "", std::nullopt},
};

TEST(ConfigTypedTest, ParsesOrNamesTheValue) {
  for (const TypedCase& c : kTyped) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    const Config config = Config::parse(std::string("[s]\nv = ") + c.value + "\n");
    double got = 0;
    auto error = config_error([&] {
      switch (c.type) {
        case Type::integer:
          got = static_cast<double>(config.get_int("s", "v"));
          break;
        case Type::number:
          got = config.get_number("s", "v");
          break;
        case Type::boolean:
          got = config.get_bool("s", "v") ? 1 : 0;
          break;
      }
    });
    if (c.expected) {
      ASSERT_FALSE(error) << *error;
      EXPECT_DOUBLE_EQ(got, *c.expected);
    } else {
      ASSERT_TRUE(error) << "read " << got;
      EXPECT_NE(error->find("[s] key 'v'"), std::string::npos) << *error;
      EXPECT_NE(error->find("'" + std::string(c.value) + "'"), std::string::npos) << *error;
    }
  }
}

TEST(ConfigTypedTest, TypedReadsInterpolateFirst) {
  const Config config = Config::parse("[DEFAULT]\nbase = 30\n[s]\nport = %(base)s00\n");
  EXPECT_EQ(config.get_int("s", "port"), 3000);
}

// The fallback stands in for a missing key or section only: a value that is
// there but does not parse is still an error.
TEST(ConfigFallbackTest, OnlyForMissingKeysAndSections) {
  const Config config = Config::parse("[s]\nbad = maybe\nrate = 5%\nport = 8069\n");
  EXPECT_EQ(config.get("s", "missing", "dflt"), "dflt");
  EXPECT_EQ(config.get("nosection", "k", "dflt"), "dflt");
  EXPECT_EQ(config.get_int("s", "missing", 3000), 3000);
  EXPECT_EQ(config.get_int("nosection", "port", 3000), 3000);
  EXPECT_EQ(config.get_int("s", "port", 3000), 8069);
  EXPECT_DOUBLE_EQ(config.get_number("s", "missing", 0.2), 0.2);
  EXPECT_TRUE(config.get_bool("s", "missing", true));
  EXPECT_FALSE(config.get_bool("nosection", "debug", false));

  EXPECT_TRUE(config_error([&] { config.get_bool("s", "bad", false); }));
  EXPECT_TRUE(config_error([&] { config.get_int("s", "bad", 1); }));
  EXPECT_TRUE(config_error([&] { config.get_number("s", "bad", 1.0); }));
  EXPECT_TRUE(config_error([&] { config.get("s", "rate", "x"); }));
}

// Ranged reads check the bounds inclusively, a fallback included, and say
// which range the value missed.
TEST(ConfigRangeTest, BoundsAreInclusiveAndNamed) {
  const Config config = Config::parse("[s]\nlow = 5\nhigh = 8\nover = 9\n");
  EXPECT_EQ(config.get_int("s", "low", 5, 8), 5);
  EXPECT_EQ(config.get_int("s", "high", 5, 8), 8);
  EXPECT_EQ(config.get_int("s", "missing", 7, 5, 8), 7);
  try {
    config.get_int("s", "over", 5, 8);
    ADD_FAILURE() << "9 passed the range 5 to 8";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "[s] key 'over': 9 is out of range (5 to 8)");
  }
  EXPECT_TRUE(config_error([&] { config.get_int("s", "missing", 0, 5, 8); }));
  EXPECT_TRUE(config_error([&] { config.get_int("s", "missing", 5, 8); }));
}

TEST(ConfigTest, RawReadsSkipInterpolation) {
  const Config config = Config::parse("[formatter_f]\nformat = %(asctime)s %(message)s 100%\n");
  EXPECT_EQ(config.get_raw("formatter_f", "format"), "%(asctime)s %(message)s 100%");
  EXPECT_TRUE(config_error([&] { config.get("formatter_f", "format"); }));
  EXPECT_TRUE(config_error([&] { config.get_raw("formatter_f", "missing"); }));
}

TEST(ConfigTest, SectionsKeysAndExistence) {
  const Config config = Config::parse(
      "[DEFAULT]\nsslcert = /etc/cert.pem\nShared = 1\n"
      "[server]\nPort = 8069\nhost = 0.0.0.0\nshared = 2\n"
      "[application]\ndrivers = escpos_driver\n");
  EXPECT_EQ(config.sections(), (std::vector<std::string>{"server", "application"}));
  EXPECT_EQ(config.keys("server"), (std::vector<std::string>{"port", "host", "shared", "sslcert"}));
  EXPECT_EQ(config.keys("DEFAULT"), (std::vector<std::string>{"sslcert", "shared"}));
  EXPECT_TRUE(config_error([&] { config.keys("nosuch"); }));

  EXPECT_TRUE(config.has_section("server"));
  EXPECT_FALSE(config.has_section("Server"));
  EXPECT_FALSE(config.has_section("DEFAULT"));

  EXPECT_TRUE(config.has_option("server", "PORT"));
  EXPECT_TRUE(config.has_option("server", "sslcert"));       // from DEFAULT
  EXPECT_TRUE(config.has_option("application", "sslcert"));  // from DEFAULT
  EXPECT_TRUE(config.has_option("DEFAULT", "sslcert"));
  EXPECT_FALSE(config.has_option("server", "sslkey"));
  EXPECT_FALSE(config.has_option("nosuch", "sslcert"));  // a missing section has nothing
  EXPECT_EQ(config.get("application", "sslcert"), "/etc/cert.pem");
}

TEST(ConfigTest, EmptyConfigurationHasNothing) {
  const Config config;
  EXPECT_TRUE(config.sections().empty());
  EXPECT_FALSE(config.has_option("server", "port"));
  EXPECT_EQ(config.get_int("server", "port", 3000), 3000);
  EXPECT_TRUE(Config::parse("").sections().empty());
  EXPECT_TRUE(Config::parse("\n# only a comment\n\n").sections().empty());
}

// References that fan out at every level would expand to 10^10 copies; the
// read must fail instead of running out of time or memory.
TEST(ConfigTest, ExponentialInterpolationIsRefused) {
  std::string text = "[s]\n";
  for (char level = 'a'; level < 'j'; ++level) {
    text += std::string(1, level) + " =";
    for (int i = 0; i < 10; ++i)
      text += " %(" + std::string(1, static_cast<char>(level + 1)) + ")s";
    text += "\n";
  }
  text += "j = some text\n";
  const Config config = Config::parse(text);
  auto error = config_error([&] { config.get("s", "a"); });
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("[s] key 'a'"), std::string::npos) << *error;
}

// --- Files ----------------------------------------------------------------

TEST(ConfigLoadTest, ReadsAFile) {
  TempDir dir;
  write_file(dir.path() / "config.ini", "[server]\nport = 8069\n");
  EXPECT_EQ(Config::load(dir.path() / "config.ini").get_int("server", "port"), 8069);
}

TEST(ConfigLoadTest, ErrorsNameTheFile) {
  TempDir dir;
  const fs::path broken = dir.path() / "broken.ini";
  write_file(broken, "[server]\nport 8069\n");
  struct {
    fs::path file;
    std::vector<std::string> parts;
  } cases[] = {
      {dir.path() / "missing.ini", {"missing.ini"}},
      {dir.path(), {dir.path().string(), "folder"}},
      {broken, {"broken.ini", "line 2", "'port 8069'"}},
  };
  for (const auto& c : cases) {
    auto error = config_error([&] { Config::load(c.file); });
    ASSERT_TRUE(error) << c.file;
    for (const auto& part : c.parts) EXPECT_NE(error->find(part), std::string::npos) << *error;
  }
}

// --- Where the file is looked for ----------------------------------------

enum class Entry { none, file, folder, link_to_file, dangling_link };

void make_entry(const fs::path& path, Entry entry) {
  fs::create_directories(path.parent_path());
  switch (entry) {
    case Entry::none:
      break;
    case Entry::file:
      write_file(path, "[s]\n");
      break;
    case Entry::folder:
      fs::create_directories(path);
      break;
    case Entry::link_to_file:
      write_file(path.parent_path() / "real.ini", "[s]\n");
      fs::create_symlink(path.parent_path() / "real.ini", path);
      break;
    case Entry::dangling_link:
      fs::create_symlink(path.parent_path() / "gone.ini", path);
      break;
  }
}

struct SearchCase {
  const char* label;
  Entry first, second, third;
  int found;  // index of the candidate used; -1: none
};

const SearchCase kSearch[] = {
    {"first of all", Entry::file, Entry::file, Entry::file, 0},
    {"second when first missing", Entry::none, Entry::file, Entry::file, 1},
    {"folder passed over", Entry::folder, Entry::file, Entry::none, 1},
    {"link to a file counts", Entry::link_to_file, Entry::file, Entry::none, 0},
    {"dangling link passed over", Entry::dangling_link, Entry::none, Entry::file, 2},
    {"none", Entry::folder, Entry::none, Entry::dangling_link, -1},
};

TEST(FindConfigTest, FirstRegularFileWins) {
  for (const SearchCase& c : kSearch) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::vector<fs::path> candidates = {dir.path() / "a" / "config.ini",
                                              dir.path() / "b" / "config.ini",
                                              dir.path() / "c" / "config.ini"};
    make_entry(candidates[0], c.first);
    make_entry(candidates[1], c.second);
    make_entry(candidates[2], c.third);
    std::optional<fs::path> found;
    auto error = config_error([&] { found = find_config(candidates); });
    if (c.found < 0) {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, "Could not find config file (looking at '" + candidates[0].string() +
                            "', '" + candidates[1].string() + "', '" + candidates[2].string() +
                            "').");
    } else {
      ASSERT_FALSE(error) << *error;
      EXPECT_EQ(*found, candidates[c.found]);
    }
  }
}

// Changes the working directory for the life of the object.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(FindConfigTest, CandidatesInSearchOrder) {
  TempDir dir;
  const fs::path cwd = dir.path() / "work";
  const fs::path code = dir.path() / "install" / "bin";
  fs::create_directories(cwd);
  fs::create_directories(code);
  WorkingDirectory in(cwd);

  const auto candidates = config_candidates(code);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(fs::canonical(candidates[0].parent_path()), fs::canonical(cwd));
  EXPECT_EQ(candidates[0].filename(), "config.ini");
  EXPECT_EQ(candidates[1], dir.path() / "install" / "config" / "config.ini");
  EXPECT_EQ(candidates[2], fs::path("/etc/tillport/config.ini"));

  // Beside the code only, then in the working directory too: the latter wins.
  write_file(dir.path() / "install" / "config" / "config.ini", "[where]\nis = code\n");
  EXPECT_EQ(Config::load(find_config(candidates)).get("where", "is"), "code");
  write_file(cwd / "config.ini", "[where]\nis = cwd\n");
  EXPECT_EQ(Config::load(find_config(candidates)).get("where", "is"), "cwd");
}

TEST(FindConfigTest, ExecutableDirHoldsTheRunningProgram) {
  const fs::path dir = executable_dir();
  EXPECT_TRUE(dir.is_absolute());
  // The name the program was started by (argv[0]), looked for in that folder.
  const fs::path program = fs::path(program_invocation_name).filename();
  EXPECT_TRUE(fs::is_regular_file(dir / program)) << dir << " lacks " << program;
}

}  // namespace
}  // namespace tillport
