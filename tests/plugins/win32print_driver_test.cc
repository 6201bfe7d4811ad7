// Document printing through the Windows spooler, on the fake spooler: raw
// jobs with copies, PDF printing through the shell with the default
// printer put back on every path, the error reply, and the status.
#include "plugins/win32print_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/http_app.h"
#include "plugins/loader.h"
#include "support/fake_spooler.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace tillport::plugins {
namespace {

using test::FakeSpooler;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = http::Json;

// "ESC @ Hello" and its Base64.
constexpr const char* kRawBytes = "\x1b@Hello\n";
// Twelve Base64 characters with one "=" hold 8 bytes, the count that "WritePrinter 8" shows in the
// raw failure test.
constexpr const char* kRawBase64 = "G0BIZWxsbwo=";
constexpr const char* kPdfBytes = "%PDF-1.4 one page";
constexpr const char* kPdfBase64 = "JVBERi0xLjQgb25lIHBhZ2U=";

class SpoolerPrintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a std::string before the variable is changed, since the pointer from getenv need
    // not stay valid after setenv. The new value sends temporary files into tmp_, where
    // files_left() can see them.
    if (const char* old = ::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().string().c_str(), 1);
    spooler_.add_printer("Kitchen");
    spooler_.add_printer("Office");
    spooler_.set_default("Office");
    // The fake has to be in the facilities before load_plugins runs, and the plugins have to be
    // loaded before the server starts to take requests for app_.
    Facilities facilities = Facilities::system();
    facilities.spooler = &spooler_;
    PluginContext context{config_, app_, drivers_, facilities};
    load_plugins(context);
    server_ = std::make_unique<test_support::RunningServer>(app_);
  }
  void TearDown() override {
    // The server goes first, so that no request is being served while the environment changes.
    server_.reset();
    // An empty optional means TMPDIR was not set at all, which is why it is removed again and not
    // set to an empty text.
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Without a body the request carries neither text nor a Content-Type, so that its arguments can
  // come from the query string alone.
  test_support::HttpReply request(std::string_view target, const std::optional<Json>& body,
                                  std::string_view method = "POST") {
    test_support::HttpHeaders headers;
    std::string text;
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
      text = body->dump();
    }
    return test_support::http_request("127.0.0.1", server_->port(), method, target, text, headers);
  }

  test_support::HttpReply print(const Json& kwargs) {
    return request("/printers/printData", Json{{"kwargs", kwargs}});
  }

  // Fails the test unless `reply` is the print error reply; returns its text.
  static std::string error_text(const test_support::HttpReply& reply) {
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and work only in
    // void functions. A body that is not JSON makes the parse throw, which fails the test as well.
    EXPECT_EQ(reply.status, 400) << reply.body;
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer.size(), 3u) << answer;
    EXPECT_EQ(answer["cups_error"], "IPPError");
    EXPECT_EQ(answer["cups_error_description"], answer["cups_error_status"]);
    return answer["cups_error_status"].get<std::string>();
  }

  std::vector<std::filesystem::path> files_left() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Declared first and so destroyed last: the directory outlives the spooler, the application and
  // the server that may still refer to files in it.
  test_support::TempDir tmp_{"tillport-win32-tmp"};
  std::optional<std::string> saved_tmpdir_;
  FakeSpooler spooler_;
  Config config_ = Config::parse("[application]\ndrivers = win32print_driver,odoo8\n");
  http::App app_;
  DriverRegistry drivers_;
  std::unique_ptr<test_support::RunningServer> server_;
};

// Compared as text, so the order of the members and the spacing of the reply are fixed too, not
// only its values.
const std::string kSuccess = R"({"jsonrpc":"2.0","result":0})";

// Three copies are three complete jobs of one page each, not one job with three pages, and each of
// them carries the title and the whole data.
TEST_F(SpoolerPrintingTest, RawCopiesAreJobsOfTheirOwn) {
  auto reply = print({{"printer", "Kitchen"},
                      {"data", kRawBase64},
                      {"title", "Order 7"},
                      {"options", {{"raw", true}, {"copies", 3}}}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kSuccess);
  const auto jobs = spooler_.jobs();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.printer, "Kitchen");
    EXPECT_EQ(job.document_name, "Order 7");
    EXPECT_EQ(job.datatype, "RAW");
    EXPECT_EQ(job.data, kRawBytes);
    EXPECT_EQ(job.pages, 1);
    EXPECT_TRUE(job.ended);
  }
  EXPECT_EQ(spooler_.open_handles(), 0);
  EXPECT_TRUE(files_left().empty());  // raw printing writes nothing to disk
}

TEST_F(SpoolerPrintingTest, RawCopiesCount) {
  struct Case {
    const char* name;
    std::optional<Json> copies;  // nothing: the member is left out
    std::size_t jobs;
  };
  // Missing, zero, null and false all mean one copy, and true counts as 1. A negative count prints
  // nothing and still succeeds. The bound itself is allowed: 100 copies give 100 jobs. nullptr
  // here is a JSON null that is sent along, unlike nullopt, which leaves the member out.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 1}, {"zero", 0, 1},          {"null", nullptr, 1},
      {"false", false, 1},          {"true", true, 1},       {"two", 2, 2},
      {"negative", -2, 0},          {"whole float", 2.0, 2}, {"the bound", kMaxRawCopies, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spooler keeps the jobs of earlier cases, so each case counts only what it adds.
    const std::size_t before = spooler_.jobs().size();
    Json options = {{"raw", 1}};
    if (c.copies) options["copies"] = *c.copies;
    auto reply = print({{"printer", "Kitchen"}, {"data", kRawBase64}, {"options", options}});
    EXPECT_EQ(reply.body, kSuccess);
    const auto jobs = spooler_.jobs();
    EXPECT_EQ(jobs.size() - before, c.jobs);
    // Without a title the job is named "Tillport". The condition skips the negative case, which
    // adds no job of its own to look at.
    if (jobs.size() > before) EXPECT_EQ(jobs.back().document_name, "Tillport");
  }
}

// One request must not queue jobs without end: above the bound it is
// refused whole, before the first job.
TEST_F(SpoolerPrintingTest, RawCopiesAboveTheBoundSendNoJob) {
  // The counts cover integers, a float and the largest unsigned 64-bit value. Read as a signed
  // number that last one would be -1, and a negative count is accepted with no job, so it has to
  // be compared with the bound before any such conversion.
  const std::vector<Json> counts = {kMaxRawCopies + 1, 100000000, 1e8,
                                    Json(18446744073709551615ull)};
  for (const Json& copies : counts) {
    SCOPED_TRACE(copies.dump());
    auto reply = print({{"printer", "Kitchen"},
                        {"data", kRawBase64},
                        {"options", {{"raw", true}, {"copies", copies}}}});
    EXPECT_THAT(error_text(reply), HasSubstr("'copies' must be at most 100"));
  }
  EXPECT_TRUE(spooler_.jobs().empty());
  EXPECT_EQ(spooler_.open_handles(), 0);
}

TEST_F(SpoolerPrintingTest, RawFailureEndsTheJobAndClosesThePrinter) {
  spooler_.fail_next(FakeSpooler::Call::write, 1906, "WritePrinter failed: error 1906");
  // Drops the calls recorded so far, so that the list below holds those of this request alone.
  spooler_.clear_calls();
  auto reply = print(
      {{"printer", "Kitchen"}, {"data", kRawBase64}, {"options", {{"raw", true}, {"copies", 2}}}});
  EXPECT_THAT(error_text(reply), HasSubstr("1906"));
  // After the failed write the document is ended and the printer closed, with no EndPagePrinter in
  // between. The list also shows that the second copy is never started.
  EXPECT_THAT(spooler_.calls(),
              ElementsAre("OpenPrinter Kitchen", "StartDocPrinter Tillport RAW", "StartPagePrinter",
                          "WritePrinter 8", "EndDocPrinter", "ClosePrinter"));
  EXPECT_EQ(spooler_.open_handles(), 0);
}

TEST_F(SpoolerPrintingTest, PdfGoesThroughTheShellOnTheChosenPrinter) {
  // Without options, or with raw false, the data is printed as a PDF. The copies member has no
  // effect there: a count of 3 still gives one shell print.
  for (const Json& options : {Json(nullptr), Json{{"raw", false}, {"copies", 3}}}) {
    SCOPED_TRACE(options.dump());
    // Files of the round before are removed, because a print leaves its file behind and the check
    // below expects exactly one.
    for (const auto& file : files_left()) std::filesystem::remove(file);
    Json kwargs = {{"printer", "Kitchen"}, {"data", kPdfBase64}, {"title", "unused"}};
    if (!options.is_null()) kwargs["options"] = options;
    const std::size_t before = spooler_.shell_prints().size();
    auto reply = print(kwargs);
    EXPECT_EQ(reply.body, kSuccess);
    const auto prints = spooler_.shell_prints();
    ASSERT_EQ(prints.size(), before + 1);
    // The fake notes the default printer at the moment of the shell print. It has to be Kitchen
    // then and Office again after the reply: the driver switches the default for the print and
    // puts it back.
    EXPECT_EQ(prints.back().default_printer, "Kitchen");
    EXPECT_EQ(std::filesystem::path(prints.back().directory), tmp_.path());
    EXPECT_THAT(prints.back().file_name, StartsWith("tillport-"));
    // The file stays for the printing application, which reads it later.
    const auto files = files_left();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string(), prints.back().file_name);
    EXPECT_EQ(files[0].extension(), ".pdf");
    EXPECT_EQ(test_support::read_file(files[0]), kPdfBytes);
    EXPECT_EQ(spooler_.default_printer(), "Office");
    EXPECT_TRUE(spooler_.jobs().empty());
  }
}

// Every failure is the print error reply, and the machine's default
// printer is the one it was before.
TEST_F(SpoolerPrintingTest, PdfFailuresPutTheDefaultPrinterBack) {
  struct Case {
    const char* name;
    std::optional<FakeSpooler::Call> failing;
    std::string printer;
    std::string data;
    std::string text_part;
  };
  // The first case needs no injected failure, as the unknown name alone leads to error 1801.
  // "JVBERi0" has 7 characters, which is not a multiple of four, so it is refused as Base64. The
  // other two fail inside a spooler call, one while the default printer is being read and one at
  // the print itself.
  const std::vector<Case> cases = {
      {"unknown printer", std::nullopt, "Nobody", kPdfBase64, "1801"},
      {"shell refuses", FakeSpooler::Call::shell_print, "Kitchen", kPdfBase64, "ShellExecute"},
      {"data not Base64", std::nullopt, "Kitchen", "JVBERi0", "base64"},
      {"default printer unreadable", FakeSpooler::Call::default_printer, "Kitchen", kPdfBase64,
       "GetDefaultPrinter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing) spooler_.fail_next(*c.failing, 31);
    auto reply = print({{"printer", c.printer}, {"data", c.data}});
    EXPECT_THAT(error_text(reply), HasSubstr(c.text_part));
    EXPECT_EQ(spooler_.default_printer(), "Office");
  }
}

TEST_F(SpoolerPrintingTest, BadArgumentsAreThePrintErrorReply) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<Json> body;
  };
  // Positional arguments come in the order printer, data, title, options. Options have to be an
  // object: the text "raw" from a query string and a list are both refused. So is a count given as
  // the text "3", although true and 2.0 are accepted as counts.
  const std::vector<Case> cases = {
      {"options from the query string",
       std::string("/cups/printData?printer=Kitchen&data=") + kRawBase64 + "&options=raw",
       std::nullopt},
      {"no arguments", "/cups/printData", Json::object()},
      {"unknown argument", "/cups/printData",
       Json{{"kwargs", {{"printer", "Kitchen"}, {"data", kRawBase64}, {"tray", 2}}}}},
      {"copies not a number", "/cups/printData",
       Json{{"args", {"Kitchen", kRawBase64, "T", {{"raw", true}, {"copies", "3"}}}}}},
      {"options a list", "/cups/printData", Json{{"args", {"Kitchen", kRawBase64, "T", {1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called for the checks inside it; the text itself differs from case to case and is not
    // compared.
    error_text(request(c.target, c.body));
  }
  EXPECT_TRUE(spooler_.jobs().empty());
  EXPECT_TRUE(spooler_.shell_prints().empty());
}

TEST_F(SpoolerPrintingTest, QueryStringReplacesKeywordArguments) {
  // The body gives the printer but no data, so the print can succeed only if the positional
  // argument is combined with the data from the query string.
  auto reply = request(std::string("/cups/printData?data=") + kRawBase64 + "&title=Query",
                       Json{{"args", {"Kitchen"}}, {"kwargs", {{"title", "Body"}}}}, "GET");
  EXPECT_EQ(reply.body, kSuccess);  // no options: a PDF print
  EXPECT_EQ(spooler_.shell_prints().size(), 1u);
}

// The printers are listed anew for each status request, so removed ones are gone from the next
// reply. With no printer left the status is still "connected", with an empty list.
TEST_F(SpoolerPrintingTest, StatusNamesThePrinters) {
  auto status = [&] {
    auto reply = request("/hw_proxy/status_json", Json{{"params", Json::object()}});
    return Json::parse(reply.body)["result"]["win32print"];
  };
  EXPECT_EQ(status(), (Json{{"status", "connected"}, {"messages", {"Kitchen", "Office"}}}));
  spooler_.remove_printer("Kitchen");
  spooler_.remove_printer("Office");
  EXPECT_EQ(status(), (Json{{"status", "connected"}, {"messages", Json::array()}}));
  EXPECT_EQ(drivers_.find("win32print")->get_vendor_product(), "windows-icon");
}

// PDF prints change a setting of the whole machine: overlapping ones must
// not print on each other's printer.
TEST_F(SpoolerPrintingTest, OverlappingPdfPrintsKeepTheirPrinter) {
  // The two texts decode to "%PDF-K" and "%PDF-O", so the content of each file tells which printer
  // its request asked for.
  const std::map<std::string, std::string> data = {{"Kitchen", "JVBERi1L"}, {"Office", "JVBERi1P"}};
  {
    // The inner block ends with the jthread destructors, which join: all requests are answered
    // before the prints are read.
    std::vector<std::jthread> clients;
    for (const auto& [printer, base64] : data) {
      // The names are captured as copies of their own, so no thread depends on the loop's bindings
      // after the iteration that started it.
      clients.emplace_back([&, printer = printer, base64 = base64] {
        for (int i = 0; i < 10; ++i) {
          auto reply = print({{"printer", printer}, {"data", base64}});
          EXPECT_EQ(reply.body, kSuccess);
        }
      });
    }
  }
  const auto prints = spooler_.shell_prints();
  ASSERT_EQ(prints.size(), 20u);
  for (const auto& shell : prints) {
    const std::string bytes =
        test_support::read_file(std::filesystem::path(shell.directory) / shell.file_name);
    // A print that ran while the other request had switched the default printer would pair one
    // printer with the other's content. All 2 x 10 prints have to match.
    EXPECT_EQ(bytes, shell.default_printer == "Kitchen" ? "%PDF-K" : "%PDF-O") << shell.file_name;
  }
  EXPECT_EQ(spooler_.default_printer(), "Office");
}

TEST(SpoolerAbsentTest, PrintsTheNoticeAndRegistersNothing) {
  Config config = Config::parse("[application]\ndrivers = win32print_driver\n");
  http::App app;
  DriverRegistry drivers;
  Facilities facilities = Facilities::system();
  // A null spooler stands for a system without one. Loading the plugin must still succeed: it
  // prints its notice and adds neither driver nor routes.
  facilities.spooler = nullptr;
  PluginContext context{config, app, drivers, facilities};
  // Set up before load_plugins, since the notice is printed while the plugin loads.
  test_support::StdoutCapture out;
  load_plugins(context);
  EXPECT_THAT(out.text(), StartsWith("WIN32: "));
  EXPECT_EQ(drivers.find("win32print"), nullptr);
  EXPECT_FALSE(app.has_route("/cups/printData"));
  EXPECT_FALSE(app.has_route("/printers/printData"));
}

}  // namespace
}  // namespace tillport::plugins
