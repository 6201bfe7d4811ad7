// Document printing through CUPS, against a private cupsd started by the
// tests: documents reaching the printer's device file, the job's title and
// options, the request forms, the error replies, the temporary file, and
// the printers' states.
#include "plugins/cups_driver.h"

#include <arpa/inet.h>
#include <cups/ipp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "core/http_app.h"
#include "plugins/loader.h"
#include "support/fake_spooler.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/private_cupsd.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace tillport::plugins {
namespace {

using test_support::PrivateCupsd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = http::Json;

std::string base64(std::string_view data) {
  return ::tillport::base64::encode(data);
}

// Percent-encodes a query value.
std::string query_value(std::string_view text) {
  // Base64 can hold '+', '/' and '=', which a query string does not carry literally: a '+' there
  // reads as a space, as the title "From+query" below relies on. Here '+' becomes %2B, so the data
  // arrives unchanged.
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char may hold for bytes from 0x80 up; the %02X below would also print such a
  // sign-extended value with too many digits.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null that snprintf writes.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Sets an environment variable for the length of a scope and puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may stop being
    // valid once the variable changes. An unset variable leaves saved_ empty, which keeps it apart
    // from one set to an empty text.
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope, so copying is
  // ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The pointer is kept as given and used again in the destructor, so the name must outlive the
  // object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// A loopback port that nothing listens on.
int closed_port() {
  // The port in the address stays 0, so bind lets the kernel pick a free one and getsockname reads
  // back which. The socket never listens, and it is closed before the port number is returned in
  // host byte order.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The files left in a folder.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
  // directory_iterator gives no fixed order and does not descend into subfolders. The tests
  // compare the result with an empty list, for which the order does not matter.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The plugins named in `drivers` loaded into an App served on loopback.
class Service {
 public:
  explicit Service(const std::string& drivers, Facilities facilities = Facilities::system())
      : config_(Config::parse("[application]\ndrivers = " + drivers + "\n")) {
    // The plugins are loaded into the App before the server starts on it, so their routes and
    // drivers are in place when the first request comes in.
    PluginContext context{config_, app_, drivers_, facilities};
    load_plugins(context);
    server_ = std::make_unique<test_support::RunningServer>(app_);
  }

  const DriverRegistry& drivers() const { return drivers_; }

  test_support::HttpReply request(std::string_view method, std::string_view target,
                                  const std::optional<Json>& body) {
    test_support::HttpHeaders headers;
    std::string text;
    // Without a body the request carries neither text nor a Content-Type, which is a different
    // case from an empty JSON object; the failure tests send both.
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
      text = body->dump();
    }
    return test_support::http_request("127.0.0.1", server_->port(), method, target, text, headers);
  }

  Json status() {
    auto reply = request("POST", "/hw_proxy/status_json", Json{{"params", Json::object()}});
    // A reply other than 200 turns into an object holding the HTTP status, so a comparison in a
    // test fails showing that number instead of failing to parse the body.
    return reply.status == 200 ? Json::parse(reply.body)["result"] : Json{{"http", reply.status}};
  }

 private:
  Config config_;
  http::App app_;
  DriverRegistry drivers_;
  // Declared last and so destroyed first: the server is gone before the App and the drivers that
  // it serves.
  std::unique_ptr<test_support::RunningServer> server_;
};

// One private cupsd for the suite: "Counter" prints, "Office" is stopped.
// Where it cannot start, every test fails with the reason.
class CupsPrintingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      cupsd_ = new PrivateCupsd({{"Counter"}, {"Office", PrivateCupsd::State::stopped}});
    } catch (const std::exception& e) {
      // The exception ends here as text, with cupsd_ left null. SetUp tests for that null and
      // prints the text, so exactly one of the two pointers is set once this function has run.
      start_error_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }

  void SetUp() override {
    // The streamed message is evaluated only when the assertion fails, so start_error_ is
    // dereferenced only when cupsd_ is null, and then it is set. A failure here skips the test
    // body.
    ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start: " << *start_error_;
    // Both variables are in place before the service starts. libcups finds the private server
    // through CUPS_SERVER, and TMPDIR points to a folder made for this one test, so whatever
    // files_in finds there was left by this test.
    server_env_.emplace("CUPS_SERVER", cupsd_->server());
    tmpdir_env_.emplace("TMPDIR", tmp_.path().string());
    service_ = std::make_unique<Service>("cups_driver,odoo8");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the service stops first, and then the environment goes
    // back to what it was. This also runs after a failed SetUp, when the members are still empty
    // and the resets do nothing.
    service_.reset();
    tmpdir_env_.reset();
    server_env_.reset();
  }

  // Prints and, on success, waits until the job is done; returns the reply.
  test_support::HttpReply print(std::string_view method, std::string_view target,
                                const std::optional<Json>& body) {
    // Waiting for the job makes the device file complete before printed() reads it. A job for the
    // stopped "Office" would not complete, so that test calls the service directly. EXPECT is used
    // because the ASSERT macros need a function returning void.
    auto reply = service_->request(method, target, body);
    if (reply.status == 200) {
      const int job = Json::parse(reply.body)["result"].get<int>();
      EXPECT_TRUE(cupsd_->wait_for_job(job)) << "job " << job << " not completed";
    }
    return reply;
  }

  std::string printed(const std::string& printer) const {
    // The file is compared as a whole with the last document, also after several jobs on the same
    // printer, so the tests count on each job replacing what the one before it left there.
    return test_support::read_file(cupsd_->device_file(printer));
  }

  static PrivateCupsd* cupsd_;
  static std::string* start_error_;
  test_support::TempDir tmp_{"tillport-cups-tmp"};
  std::optional<ScopedEnv> server_env_;
  std::optional<ScopedEnv> tmpdir_env_;
  std::unique_ptr<Service> service_;
};

PrivateCupsd* CupsPrintingTest::cupsd_ = nullptr;
std::string* CupsPrintingTest::start_error_ = nullptr;

TEST_F(CupsPrintingTest, PdfFromPositionalArgumentsReachesThePrinter) {
  const std::string pdf = test_support::one_page_pdf();
  auto reply = print("POST", "/cups/printData", Json{{"args", {"Counter", base64(pdf)}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = Json::parse(reply.body);
  // Two members, the version and the result: the reply carries no "id". The result is the bare job
  // number, which the next lines look up in the server.
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer["jsonrpc"], "2.0");
  ASSERT_TRUE(answer["result"].is_number_integer());
  const auto job = cupsd_->job(answer["result"].get<int>());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name, "Tillport");
  EXPECT_EQ(job->printer, "Counter");
  EXPECT_EQ(printed("Counter"), pdf);
  EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
}

// The request forms: body args and kwargs, the query string, and the query
// string replacing the body's keyword arguments as a whole.
TEST_F(CupsPrintingTest, RequestFormsCarryTitleAndOptions) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::optional<Json> body;
    std::string title;
    int copies;
  };
  const std::string text = "Till 3\nTotal 12.50\n";
  const std::string data = base64(text);
  // The first two cases give copies as a number and as a text, and both must come out as 2. In the
  // last one the printer still comes from args, but the body's title and options are dropped along
  // with its kwargs, so the title is "Query" and copies falls back to 1.
  const std::vector<Case> cases = {
      {"kwargs with options", "POST", "/cups/printData",
       Json{{"kwargs",
             {{"printer", "Counter"},
              {"data", data},
              {"title", "Invoice 12"},
              {"options", {{"copies", 2}}}}}},
       "Invoice 12", 2},
      {"args and kwargs, by PUT", "PUT", "/printers/printData",
       Json{{"args", {"Counter"}}, {"kwargs", {{"data", data}, {"options", {{"copies", "2"}}}}}},
       "Tillport", 2},
      {"query string", "GET",
       "/printers/printData?printer=Counter&data=" + query_value(data) + "&title=From+query",
       std::nullopt, "From query", 1},
      {"query string replaces kwargs", "POST",
       "/cups/printData?data=" + query_value(data) + "&title=Query",
       Json{{"args", {"Counter"}}, {"kwargs", {{"title", "Body"}, {"options", {{"copies", 2}}}}}},
       "Query", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = print(c.method, c.target, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto job = cupsd_->job(Json::parse(reply.body)["result"].get<int>());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->name, c.title);
    EXPECT_EQ(job->copies, c.copies);
    // The text appears once even where copies is 2, so the number of copies is checked on the job
    // and not in the device file.
    EXPECT_EQ(printed("Counter"), text);
    EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
  }
}

TEST_F(CupsPrintingTest, StoppedPrinterKeepsTheJobQueued) {
  // The service is called directly, since print() would wait for a completion that does not come
  // while the printer is stopped.
  auto reply =
      service_->request("POST", "/cups/printData", Json{{"args", {"Office", base64("queued\n")}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto job = cupsd_->job(Json::parse(reply.body)["result"].get<int>());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->printer, "Office");
  // Completed is the highest of the IPP job states, so a lower value means the job has not been
  // printed. The temporary file is gone all the same: the queued job does not depend on it.
  EXPECT_LT(job->state, IPP_JSTATE_COMPLETED);
  EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
}

TEST_F(CupsPrintingTest, RefusedJobAnswersTheIppError) {
  auto reply =
      service_->request("POST", "/cups/printData", Json{{"args", {"Nobody", base64("lost\n")}}});
  ASSERT_EQ(reply.status, 400) << reply.body;
  const Json answer = Json::parse(reply.body);
  EXPECT_EQ(answer.size(), 3u) << answer;
  EXPECT_EQ(answer["cups_error"], "IPPError");
  // What libcups reports for the request, with the IPP status.
  EXPECT_THAT(answer["cups_error_status"].get<std::string>(), HasSubstr("(IPP status 0x"));
  // Both fields carry the same text, so a client may read either one.
  EXPECT_EQ(answer["cups_error_description"], answer["cups_error_status"]);
  EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
}

// Failures other than CUPS refusing the job are the HTTP layer's 500, and
// leave no temporary file behind either.
TEST_F(CupsPrintingTest, OtherFailuresAreInternalErrors) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<Json> body;
  };
  const std::string data = base64("text\n");
  // Each case breaks one thing. "QUJDRA=" has seven characters where padded Base64 comes in groups
  // of four. Options from a query string arrive as text, even when that text is {} in encoded
  // form, and options have to be a JSON object.
  const std::vector<Case> cases = {
      {"empty body", "/cups/printData", Json::object()},
      {"no body", "/cups/printData", std::nullopt},
      {"data missing", "/cups/printData", Json{{"args", {"Counter"}}}},
      {"data not Base64", "/cups/printData", Json{{"args", {"Counter", "QUJDRA="}}}},
      {"unknown argument", "/cups/printData",
       Json{{"kwargs", {{"printer", "Counter"}, {"data", data}, {"colour", "red"}}}}},
      {"options from the query string", "/cups/printData?options=copies",
       Json{{"args", {"Counter", data}}}},
      {"options from the query string with data",
       "/cups/printData?printer=Counter&data=" + query_value(data) + "&options=%7B%7D",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = service_->request("POST", c.target, c.body);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
  }
}

TEST_F(CupsPrintingTest, StatusListsPrintersInTheServersOrder) {
  // "Counter" reads as idle because the tests above that print on it go through print(), which
  // waits for the job. The order is that of the list given to PrivateCupsd in SetUpTestSuite.
  EXPECT_EQ(service_->status()["cups"],
            (Json{{"status", "connected"}, {"messages", {"Counter : Idle", "Office : Stopped"}}}));
  EXPECT_EQ(service_->drivers().find("cups")->get_vendor_product(), "cups-icon");
}

TEST_F(CupsPrintingTest, UnreachableServer) {
  // The service is already running when the variable changes, so this works only while the driver
  // looks up the server anew for each request. The scope ends before TearDown, which puts the
  // fixture's own value back to the outer one.
  ScopedEnv env("CUPS_SERVER", "127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(service_->status()["cups"],
            (Json{{"status", "disconnected"}, {"messages", {"Cups Sever is not running"}}}));
  auto reply =
      service_->request("POST", "/cups/printData", Json{{"args", {"Counter", base64("text\n")}}});
  // No server refused the job here, so the answer is the general 500 and not the 400 that goes
  // with an IPP error.
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
}

// Every print and every status check closes its connection to the server,
// also when many run at once on the service's threads.
TEST_F(CupsPrintingTest, NoConnectionStaysOpen) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    // The counter is captured by value because the loop goes on changing it while the thread runs.
    // Numbers 3, 7, 11, 15 and 19 go to the unknown printer, so five requests are refused and
    // fifteen accepted, and both paths have to close their connection.
    clients.emplace_back([&, i] {
      auto reply = service_->request(
          "POST", "/cups/printData",
          Json{{"args", {i % 4 == 3 ? "Nobody" : "Counter", base64("job " + std::to_string(i))}}});
      EXPECT_EQ(reply.status, i % 4 == 3 ? 400 : 200) << reply.body;
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service_->status()["cups"]["status"], "connected");
  // Counted only after every client thread has been joined and the status replies are in, so a
  // connection still open now was left behind and is not merely in use.
  EXPECT_EQ(test::open_connections_to(static_cast<std::uint16_t>(cupsd_->port())), 0u);
  EXPECT_THAT(files_in(tmp_.path()), ElementsAre());
}

// A server that takes connections and never answers: the status says so
// within its few seconds, a print fails within its longer bound, and
// neither leaves a connection or a temporary file behind.
TEST_F(CupsPrintingTest, ServerThatNeverAnswers) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  test::SilentServer silent;
  ScopedEnv env("CUPS_SERVER", "127.0.0.1:" + std::to_string(silent.port()));

  auto start = Clock::now();
  const Json status = service_->status()["cups"];
  auto took = Clock::now() - start;
  EXPECT_EQ(status["status"], "disconnected") << status;
  ASSERT_EQ(status["messages"].size(), 1u) << status;
  EXPECT_THAT(status["messages"][0].get<std::string>(), HasSubstr("did not answer within 1.5 s"));
  // The lower bound, a little under 1.5 s, shows that the driver really waited and did not fail at
  // once, as it would on a refused connection. The upper bound is wide to allow for a loaded
  // machine.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
  EXPECT_GE(silent.accepted(), 1u);

  start = Clock::now();
  auto reply =
      service_->request("POST", "/cups/printData", Json{{"args", {"Counter", base64("text\n")}}});
  took = Clock::now() - start;
  EXPECT_EQ(reply.status, 500) << reply.body;
  // The bound for a print is separate from the one for the status: a print that gave up after 1.5
  // s would fail here.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 60s);
  EXPECT_THAT(files_in(tmp_.path()), ElementsAre());

  EXPECT_EQ(test::open_connections_to(silent.port()), 0u);
  // The silent server may notice a closed connection a little after the client has closed it, so
  // its count is polled for up to 10 s instead of being read once.
  const auto deadline = Clock::now() + 10s;
  while (silent.open() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.open(), 0u) << "of " << silent.accepted() << " connections";
}

TEST_F(CupsPrintingTest, PrintFilesSendsSeveralFilesAsOneJob) {
  test_support::TempDir folder;
  test_support::write_file(folder.path() / "a.txt", "first\n");
  test_support::write_file(folder.path() / "b.txt", "second\n");
  // This goes to the driver without HTTP. The connection reaches the private server through the
  // CUPS_SERVER that the fixture has set.
  std::optional<ExtendedCups> cups = CupsDriver().getConnection();
  ASSERT_TRUE(cups);
  const int job = cups->printFiles("Counter", {folder.path() / "a.txt", folder.path() / "b.txt"},
                                   "Two files", Json{{"copies", 1}});
  ASSERT_TRUE(cupsd_->wait_for_job(job));
  EXPECT_EQ(cupsd_->job(job)->name, "Two files");
  // One wait covers both files because they share a job, and the device file holds them in the
  // order of the list with nothing in between.
  EXPECT_EQ(printed("Counter"), "first\nsecond\n");
}

// Both document-printing plugins loaded with their libraries: the first
// loaded serves the routes, and both drivers report their status.
TEST_F(CupsPrintingTest, FirstLoadedPluginServesTheRoutes) {
  // Declared before both services, which are handed its address through the facilities and are
  // destroyed before it.
  test::FakeSpooler spooler;
  spooler.add_printer("Counter");
  Facilities facilities = Facilities::system();
  facilities.spooler = &spooler;
  const Json body{
      {"kwargs",
       {{"printer", "Counter"}, {"data", base64("raw\n")}, {"options", {{"raw", true}}}}}};

  Service cups_first("cups_driver,win32print_driver,odoo8", facilities);
  auto reply = cups_first.request("POST", "/cups/printData", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(Json::parse(reply.body)["result"].get<int>(), 0);  // a CUPS job id
  // The spooler stays empty although its plugin is loaded too, so the request went to CUPS alone.
  // The status still has two entries, one for each document-printing driver.
  EXPECT_TRUE(spooler.jobs().empty());
  EXPECT_EQ(cups_first.status().size(), 2u);

  Service spooler_first("win32print_driver,cups_driver,odoo8", facilities);
  reply = spooler_first.request("POST", "/printers/printData", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The spooler's plugin answers 0 where CUPS gives a positive job number, so the result tells
  // which of the two served the request. The route has changed too: the order of loading decides
  // for /printers as it does for /cups.
  EXPECT_EQ(Json::parse(reply.body)["result"], 0);
  EXPECT_EQ(spooler.jobs().size(), 1u);
}

// Option values in their text form, as CUPS takes them.
TEST(CupsOptionsTest, ValuesBecomeText) {
  // A null, as when a request gives no options, means an empty set and not an error. A text or an
  // array, below, is refused.
  EXPECT_EQ(cups_options(nullptr), platform::CupsOptions{});
  EXPECT_EQ(cups_options(Json{{"copies", 2},
                              {"fit-to-page", true},
                              {"collate", false},
                              {"media", "A4"},
                              {"scale", 1.5}}),
            (platform::CupsOptions{{"copies", "2"},
                                   {"fit-to-page", "True"},
                                   {"collate", "False"},
                                   {"media", "A4"},
                                   {"scale", "1.5"}}));
  EXPECT_THROW(cups_options("copies=2"), PrintArgumentError);
  EXPECT_THROW(cups_options(Json::array({"copies"})), PrintArgumentError);
}

TEST(CupsOptionsTest, PrinterStateWords) {
  EXPECT_EQ(printer_state_word(3), "Idle");
  EXPECT_EQ(printer_state_word(4), "Printing");
  EXPECT_EQ(printer_state_word(5), "Stopped");
  // A number without a word of its own is shown as its digits, so an unexpected state still gives
  // a readable status line.
  EXPECT_EQ(printer_state_word(7), "7");
}

}  // namespace
}  // namespace tillport::plugins
