#include "core/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/logging_format.h"
#include "support/temp_dir.h"

namespace tillport::logging {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <typename F>
std::optional<std::string> config_error(F f) {
  try {
    f();
  } catch (const ConfigError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Each test leaves the process with the default set-up, whatever it
// configured.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { configure_default(); }
};

// --- Format fields --------------------------------------------------------

struct FormatCase {
  const char* format;
  const char* datefmt;
  const char* message;
  const char* expected;
};

const FormatCase kFormats[] = {
    {"%(levelname)s:%(name)s:%(message)s", "", "Paper out",
     "WARNING:tillport.plugins.escpos_driver:Paper out"},
    {"%(levelname)-8s|%(message)s", "", "Paper out", "WARNING |Paper out"},
    {"[%(levelname)10s]", "", "x", "[   WARNING]"},
    {"%(name).8s", "", "x", "tillport"},
    {"%(name)-12.8s|", "", "x", "tillport    |"},
    {"%(levelno)d %(levelno)03d %(levelno)+d %(levelno)x %(levelno)#x %(levelno)#o %(levelno)-4d|",
     "", "x", "30 030 +30 1e 0x1e 0o36 30  |"},
    {"%(levelno)s %(levelno)r %(levelno).1f", "", "x", "30 30 30.0"},
    {"%(process)d/%(thread)d", "", "x", "4242/140000"},
    {"%(threadName)s %(processName)s", "", "x", "MainThread MainProcess"},
    {"%(created)f %(created).1f %(created)d", "", "x", "1057682985.896000 1057682985.9 1057682985"},
    {"%(msecs)03d %(msecs)s %(msecs)7.1f|", "", "x", "896 896.0   896.0|"},
    {"%(relativeCreated)d", "", "x", "1234"},
    {"%(asctime)s %(message)s", "", "x", "2003-07-08 16:49:45,896 x"},
    {"%(asctime)s", "%d/%m/%Y %H:%M", "x", "08/07/2003 16:49"},
    {"%(funcName)s|%(lineno)d|%(module)s|%(pathname)s|%(filename)s|", "", "x", "|||||"},
    {"%(lineno)4d|%(funcName)-3s|", "", "x", "    |   |"},
    {"100%% %(message)s", "", "done", "100% done"},
    {"%(msg)s %(message)r", "", "Paper out", "Paper out 'Paper out'"},
    {"", "", "bare", "bare"},
    {"%(message)r", "", "it's", "\"it's\""},
    {"%(message)8s|", "", "Caf\xC3\xA9 \xE2\x98\x95", "  Caf\xC3\xA9 \xE2\x98\x95|"},
    {"%(message).4s|", "", "Caf\xC3\xA9 \xE2\x98\x95", "Caf\xC3\xA9|"},
    {"%(message)a", "", "Caf\xC3\xA9 \xE2\x98\x95", "'Caf\\xe9 \\u2615'"},
    {"%(message)s", "", "50% %(done)s", "50% %(done)s"},
};

TEST(LogFormatTest, Fields) {
  // asctime shows local time; pin the zone so the expectations hold anywhere.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.format);
    detail::LogRecord record;
    record.name = "tillport.plugins.escpos_driver";
    record.levelno = 30;
    record.message = c.message;
    record.created_ns = 1057682985896000000LL;
    record.relative_created = 1234.5;
    record.process = 4242;
    record.thread = 140000;
    record.thread_name = "MainThread";
    EXPECT_EQ(detail::Formatter::compile(c.format, c.datefmt).format(record), c.expected);
  }
}

TEST(LogFormatTest, FormatsOutsideTheSubsetAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"%(user)s", "'user'"},
      {"%(levelname)d", "'levelname'"},
      {"%(created)x", "'created'"},
      {"%s", "'%s'"},
      {"%(message)", "no conversion"},
      {"%(message)*s", "'*'"},
      {"%(message", "unclosed"},
      {"%(message)s 100%", "must be followed"},
      {"plain text", "no %(field)s"},
      {"%(message)2000s", "above 1000"},
      {"%(message).2000s", "above 1000"},
      {"%(levelno)c", "unsupported conversion 'c'"},
      {"%(message)q", "unsupported conversion 'q'"},
  };
  for (const auto& [format, part] : cases) {
    auto error = config_error([&] { detail::Formatter::compile(format, ""); });
    ASSERT_TRUE(error) << format;
    EXPECT_NE(error->find(part), std::string::npos) << *error;
  }
}

// --- Configuration from the INI sections ----------------------------------

constexpr const char* kRealistic = R"(
[DEFAULT]
logdir = @DIR@

[loggers]
keys = root, tillport, escpos

[handlers]
keys = console, file

[formatters]
keys = brief, detailed

[logger_root]
level = WARNING
handlers = console

[logger_tillport]
level = INFO
handlers = file
qualname = tillport

[logger_escpos]
level = DEBUG
handlers = file
qualname = tillport.plugins.escpos_driver
propagate = 0

[handler_console]
class = StreamHandler
args = (sys.stderr,)
level = ERROR
formatter = brief

[handler_file]
class = logging.FileHandler
args = ('%(logdir)s/tillport.log', 'w')
level = DEBUG
formatter = detailed

[formatter_brief]
format = %(levelname)s:%(name)s:%(message)s

[formatter_detailed]
format = %(levelname)-8s %(name)-30s| %(message)s
datefmt =
)";

std::string with_dir(std::string text, const fs::path& dir) {
  const std::string token = "@DIR@";
  for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
    text.replace(at, token.size(), dir.string());
  }
  return text;
}

TEST_F(LoggingTest, RealisticConfigurationRoutesRecords) {
  TempDir dir;
  fs::path log_file = dir.path() / "tillport.log";
  std::ofstream(log_file) << "from an earlier run\n";  // mode 'w' starts afresh
  const Config config = Config::parse(with_dir(kRealistic, dir.path()));
  ASSERT_TRUE(has_logging_sections(config));
  configure_from(config);

  Logger& app = get_logger("tillport");
  Logger& printer = get_logger("tillport.plugins.escpos_driver");
  Logger& display = get_logger("tillport.plugins.display_driver");
  EXPECT_FALSE(app.enabled_for(Level::debug));
  EXPECT_TRUE(printer.enabled_for(Level::debug));
  EXPECT_FALSE(display.enabled_for(Level::debug));  // inherits INFO from tillport
  EXPECT_TRUE(display.enabled_for(Level::info));
  EXPECT_FALSE(get_logger("other").enabled_for(Level::info));  // root's WARNING

  CaptureStderr();
  app.info("service started");
  app.debug("below the level of tillport");
  printer.debug("printer probed");
  printer.error("paper out");  // its own handler only: propagate = 0
  display.debug("below the inherited level");
  display.error("display gone");  // tillport's file, then root's console
  get_logger("other").warning("under the console's level");
  get_logger("other").error("boom");
  const std::string console = GetCapturedStderr();

  EXPECT_EQ(read_lines(log_file), (std::vector<std::string>{
                                      "INFO     tillport                      | service started",
                                      "DEBUG    tillport.plugins.escpos_driver| printer probed",
                                      "ERROR    tillport.plugins.escpos_driver| paper out",
                                      "ERROR    tillport.plugins.display_driver| display gone",
                                  }));
  EXPECT_EQ(console,
            "ERROR:tillport.plugins.display_driver:display gone\n"
            "ERROR:other:boom\n");
}

TEST_F(LoggingTest, DefaultSetUpShowsWarningsOnStandardError) {
  configure_default();
  Logger& log = get_logger("tillport");
  CaptureStderr();
  log.info("quiet");
  log.warning("Paper low");
  log.error("Paper out");
  EXPECT_EQ(GetCapturedStderr(), "WARNING:tillport:Paper low\nERROR:tillport:Paper out\n");
}

// A configuration whose loggers have no handler at all still lets warnings
// be seen, as their bare message.
TEST_F(LoggingTest, WarningsWithoutAnyHandlerGoToStandardError) {
  configure_from(
      Config::parse("[loggers]\nkeys = root\n[handlers]\nkeys =\n[formatters]\nkeys =\n"
                    "[logger_root]\nlevel = INFO\nhandlers =\n"));
  CaptureStderr();
  get_logger("tillport").info("not shown");
  get_logger("tillport").warning("careful");
  EXPECT_EQ(GetCapturedStderr(), "careful\n");
}

TEST_F(LoggingTest, StreamHandlerToStandardOutput) {
  configure_from(
      Config::parse("[loggers]\nkeys = root\n[handlers]\nkeys = out\n[formatters]\nkeys = f\n"
                    "[logger_root]\nlevel = DEBUG\nhandlers = out\n"
                    "[handler_out]\nclass = StreamHandler\nargs = (sys.stdout,)\nformatter = f\n"
                    "[formatter_f]\nformat = %(name)s %(levelname)s %(message)s\n"));
  ::testing::internal::CaptureStdout();
  get_logger("tillport").debug("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "tillport DEBUG hello\n");
}

// One section per logging item, as a list so that a case can change a key or
// drop a section.
using Sections =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

const Sections kBase = {
    {"loggers", {{"keys", "root, tillport"}}},
    {"handlers", {{"keys", "h"}}},
    {"formatters", {{"keys", "f"}}},
    {"logger_root", {{"level", "WARNING"}, {"handlers", "h"}}},
    {"logger_tillport",
     {{"level", "DEBUG"}, {"handlers", ""}, {"qualname", "tillport"}, {"propagate", "1"}}},
    {"handler_h",
     {{"class", "StreamHandler"},
      {"args", "(sys.stderr,)"},
      {"level", "DEBUG"},
      {"formatter", "f"}}},
    {"formatter_f", {{"format", "%(levelname)s %(message)s"}}},
};

struct Edit {
  std::string section;
  std::string key;                   // empty: the whole section
  std::optional<std::string> value;  // nothing: removed
};

std::string render(const std::vector<Edit>& edits) {
  Sections sections = kBase;
  for (const Edit& edit : edits) {
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const auto& s) { return s.first == edit.section; });
    if (it == sections.end()) {
      sections.push_back({edit.section, {}});
      it = sections.end() - 1;
    }
    if (edit.key.empty()) {
      sections.erase(it);
      continue;
    }
    auto& entries = it->second;
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& e) { return e.first == edit.key; });
    if (entry != entries.end()) entries.erase(entry);
    if (edit.value) entries.emplace_back(edit.key, *edit.value);
  }
  std::string text;
  for (const auto& [name, entries] : sections) {
    text += "[" + name + "]\n";
    for (const auto& [key, value] : entries) text += key + " = " + value + "\n";
  }
  return text;
}

struct RefusedCase {
  std::vector<Edit> edits;
  std::vector<std::string> error_parts;
};

const RefusedCase kRefused[] = {
    {{{"handler_h", "class", "SysLogHandler"}}, {"[handler_h]", "'SysLogHandler'"}},
    {{{"handler_h", "class", "logging.handlers.SocketHandler"}}, {"SocketHandler"}},
    {{{"handler_h", "args", "(sys.stdin,)"}}, {"[handler_h]", "'sys.stdin'"}},
    {{{"handler_h", "args", "(sys.stdout)"}}, {"[handler_h]", "comma"}},
    {{{"handler_h", "args", "(sys.stdout, sys.stderr)"}}, {"[handler_h]", "StreamHandler"}},
    {{{"handler_h", "class", "FileHandler"}, {"handler_h", "args", "('x.log', 'a', 'utf-8')"}},
     {"[handler_h]", "FileHandler"}},
    {{{"handler_h", "class", "FileHandler"}, {"handler_h", "args", "('x.log', 'r')"}},
     {"[handler_h]", "'r'"}},
    {{{"handler_h", "class", "FileHandler"}, {"handler_h", "args", std::nullopt}},
     {"[handler_h]", "FileHandler"}},
    {{{"handler_h", "class", "handlers.RotatingFileHandler"},
      {"handler_h", "args", "('x.log', 'a', 'big', 3)"}},
     {"[handler_h]", "RotatingFileHandler"}},
    {{{"handler_h", "args", "(sys.stderr,) + ()"}}, {"[handler_h]", "after the closing"}},
    {{{"handler_h", "kwargs", "{'encoding': 'utf-8'}"}}, {"[handler_h]", "kwargs"}},
    {{{"handler_h", "class", std::nullopt}}, {"[handler_h]", "'class'"}},
    {{{"handler_h", "formatter", "nosuch"}}, {"[handler_h]", "'nosuch'"}},
    {{{"handler_h", "level", "VERBOSE"}}, {"[handler_h]", "'VERBOSE'"}},
    {{{"formatter_f", "format", "%(user)s: %(message)s"}}, {"[formatter_f]", "'user'"}},
    {{{"formatter_f", "style", "{"}}, {"[formatter_f]", "style"}},
    {{{"formatter_f", "class", "mypackage.JsonFormatter"}}, {"[formatter_f]", "JsonFormatter"}},
    {{{"handlers", "keys", "h, h2"}}, {"[handler_h2]", "'h2'"}},
    {{{"formatters", "keys", "f, , g"}}, {"[formatters] keys", "empty name"}},
    {{{"logger_tillport", "", std::nullopt}}, {"[logger_tillport]"}},
    {{{"logger_tillport", "qualname", std::nullopt}}, {"[logger_tillport]", "'qualname'"}},
    {{{"logger_tillport", "handlers", std::nullopt}}, {"[logger_tillport]", "'handlers'"}},
    {{{"logger_tillport", "handlers", "h, nosuch"}}, {"[logger_tillport]", "'nosuch'"}},
    {{{"logger_tillport", "level", "debug"}}, {"[logger_tillport]", "'debug'"}},
    {{{"logger_tillport", "propagate", "maybe"}}, {"[logger_tillport] key 'propagate'"}},
    {{{"loggers", "keys", "tillport"}}, {"root"}},
    {{{"loggers", "keys", std::nullopt}}, {"[loggers]", "'keys'"}},
    {{{"handler_h", "class", "FileHandler"},
      {"handler_h", "args", "('/proc/no/such/place/x.log', 'a')"}},
     {"[handler_h]", "/proc/no/such/place/x.log"}},
};

// A refused configuration leaves the one in force untouched.
TEST_F(LoggingTest, RefusedConfigurationsNameTheFaultAndChangeNothing) {
  configure_from(Config::parse(render({})));
  ASSERT_TRUE(get_logger("tillport").enabled_for(Level::debug));
  for (const RefusedCase& c : kRefused) {
    const std::string text = render(c.edits);
    SCOPED_TRACE(text);
    auto error = config_error([&] { configure_from(Config::parse(text)); });
    ASSERT_TRUE(error);
    for (const std::string& part : c.error_parts) {
      EXPECT_NE(error->find(part), std::string::npos) << *error << "\nlacks: " << part;
    }
    EXPECT_TRUE(get_logger("tillport").enabled_for(Level::debug));
  }
  EXPECT_TRUE(config_error([] { configure_from(Config::parse("[loggers]\nkeys = root\n")); }));
}

TEST_F(LoggingTest, AcceptedSpellings) {
  TempDir dir;
  const std::vector<std::vector<Edit>> cases = {
      {{"handler_h", "class", "logging.StreamHandler"}},
      {{"handler_h", "class", "handlers.StreamHandler"}, {"handler_h", "args", "()"}},
      {{"handler_h", "args", std::nullopt}, {"handler_h", "level", std::nullopt}},
      {{"handler_h", "args", "( sys.stdout , )"}},
      {{"handler_h", "class", "RotatingFileHandler"},
       {"handler_h", "args", "(r'" + (dir.path() / "r.log").string() + "', 'a', 10*1024*1024, 5)"}},
      {{"handler_h", "class", "logging.handlers.RotatingFileHandler"},
       {"handler_h", "args", "(\"" + (dir.path() / "q.log").string() + "\",)"}},
      {{"handler_h", "formatter", ""}},
      {{"formatter_f", "format", std::nullopt}},
      {{"formatter_f", "class", "logging.Formatter"}, {"formatter_f", "style", "%"}},
      {{"logger_tillport", "level", "NOTSET"}, {"logger_tillport", "handlers", "h, h"}},
      {{"logger_tillport", "level", std::nullopt}, {"logger_tillport", "propagate", std::nullopt}},
      {{"logger_root", "level", "WARN"}},
      {{"logger_root", "level", "FATAL"}, {"logger_root", "handlers", ""}},
      {{"formatters", "keys", ""},
       {"formatter_f", "", std::nullopt},
       {"handler_h", "formatter", ""}},
  };
  for (const auto& edits : cases) {
    const std::string text = render(edits);
    SCOPED_TRACE(text);
    auto error = config_error([&] { configure_from(Config::parse(text)); });
    EXPECT_FALSE(error) << *error;
  }
}

TEST_F(LoggingTest, FileModes) {
  struct {
    const char* args_tail;
    const char* expected;
  } cases[] = {
      {",)", "earlier\nnew\n"},
      {", 'a')", "earlier\nnew\n"},
      {", 'w')", "new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args_tail);
    TempDir dir;
    const fs::path file = dir.path() / "app.log";
    std::ofstream(file) << "earlier\n";
    configure_from(
        Config::parse(render({{"handler_h", "class", "FileHandler"},
                              {"handler_h", "args", "('" + file.string() + "'" + c.args_tail},
                              {"formatter_f", "format", "%(message)s"}})));
    get_logger("tillport").info("new");
    EXPECT_EQ(read_file(file), c.expected);
  }
}

std::string rotating_config(const fs::path& file, int max_bytes, int backups) {
  return render({{"handler_h", "class", "handlers.RotatingFileHandler"},
                 {"handler_h", "args",
                  "('" + file.string() + "', 'a', " + std::to_string(max_bytes) + ", " +
                      std::to_string(backups) + ")"},
                 {"formatter_f", "format", "%(message)s"}});
}

TEST_F(LoggingTest, RotatingFileKeepsItsBackups) {
  TempDir dir;
  const fs::path file = dir.path() / "tillport.log";
  configure_from(Config::parse(rotating_config(file, 100, 2)));
  for (int i = 0; i < 40; ++i) get_logger("tillport").info("record number " + std::to_string(i));
  configure_default();  // closes the file

  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_LE(fs::file_size(entry.path()), 100u) << entry.path();
  }
  EXPECT_EQ(files, 3u);  // the file and two backups, no more
  const auto lines = read_lines(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "record number 39");
}

// With no backup to rotate into, a full file must not be emptied: the
// records go on being appended.
TEST_F(LoggingTest, RotatingFileWithoutBackupsLosesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "tillport.log";
  configure_from(Config::parse(rotating_config(file, 100, 0)));
  for (int i = 0; i < 20; ++i) get_logger("tillport").info("record number " + std::to_string(i));
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "record number 0");
}

TEST_F(LoggingTest, LoggersAreNamedAndShared) {
  Logger& a = get_logger("tillport.plugins.scale_protocols.toledo");
  EXPECT_EQ(&a, &get_logger("tillport.plugins.scale_protocols.toledo"));
  EXPECT_EQ(a.name(), "tillport.plugins.scale_protocols.toledo");
  EXPECT_EQ(&get_logger(""), &get_logger("root"));
  EXPECT_EQ(get_logger("").name(), "root");
}

TEST_F(LoggingTest, CaptureSeesEmittedRecordsWhileAlive) {
  configure_default();
  get_logger("tillport").error("before");
  std::vector<Record> records;
  std::string text;
  {
    Capture capture;
    CaptureStderr();
    get_logger("tillport").info("below the level");
    get_logger("tillport.plugins.escpos_driver").warning("first");
    get_logger("tillport").error("second");
    GetCapturedStderr();
    records = capture.records();
    text = capture.text();
  }
  CaptureStderr();
  get_logger("tillport").error("after");
  GetCapturedStderr();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "tillport.plugins.escpos_driver");
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].message, "first");
  EXPECT_EQ(records[1].level, Level::error);
  EXPECT_EQ(text, "first\nsecond");
}

TEST_F(LoggingTest, ThreadNames) {
  TempDir dir;
  const fs::path file = dir.path() / "threads.log";
  configure_from(Config::parse(render({{"handler_h", "class", "FileHandler"},
                                       {"handler_h", "args", "('" + file.string() + "',)"},
                                       {"formatter_f", "format", "%(threadName)s"}})));
  get_logger("tillport").info("x");
  std::jthread([] { get_logger("tillport").info("x"); }).join();
  std::jthread([] {
    set_thread_name("escpos worker");
    get_logger("tillport").info("x");
  }).join();
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "MainThread");
  EXPECT_EQ(lines[1].rfind("Thread-", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "escpos worker");
}

// Records from many threads, while the configuration is being replaced, all
// arrive whole.
TEST_F(LoggingTest, ConcurrentRecordsAndReconfiguration) {
  TempDir dir;
  const fs::path file = dir.path() / "busy.log";
  const std::string text = render({{"handler_h", "class", "FileHandler"},
                                   {"handler_h", "args", "('" + file.string() + "', 'a')"},
                                   {"formatter_f", "format", "%(name)s|%(message)s"}});
  configure_from(Config::parse(text));
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        Logger& log = get_logger("tillport.worker" + std::to_string(t));
        for (int i = 0; i < kRecords; ++i) log.info("record " + std::to_string(i));
      });
    }
    for (int i = 0; i < 5; ++i) configure_from(Config::parse(text));
  }
  configure_default();

  const auto lines = read_lines(file);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("tillport.worker", 0), 0u) << line;
    ASSERT_NE(line.find("|record "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tillport::logging
