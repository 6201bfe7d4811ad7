// The scale plugin end to end: the service on a loopback port, a Toledo
// scale played on a pseudo-terminal behind a stable device link, and the
// client's /hw_proxy/scale_read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/http_app.h"
#include "core/logging.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "plugins/scale_driver.h"
#include "scale_test_support.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/pty.h"
#include "support/toledo_simulator.h"

namespace tillport::plugins {
namespace {

using namespace scale_test;
using test::toledo_frame;
using test_support::HttpClient;
using test_support::HttpReply;
using ::testing::HasSubstr;

// The request has no id, and the expected replies carry none either.
constexpr std::string_view kCall = R"({"jsonrpc":"2.0","method":"call","params":{}})";
// Compared with the whole body as text, so the order of the keys and the spacing count too.
constexpr std::string_view kNoReadingReply =
    R"({"jsonrpc":"2.0","result":{"weight":null,"unit":"kg","info":["error"]}})";
// Goes with every request. Because of this header a body such as "not json" counts as declared
// JSON and is refused with 400.
const test_support::HttpHeaders kJson = {{"Content-Type", "application/json"}};

// The plugins scale_driver and odoo8 loaded from `ini` (without its
// [application] section) and served on a loopback port.
class Service {
 public:
  // Loads the plugins, lets the test add its own routes and only then starts serving, so no
  // request can arrive while routes are still being added. Loading does not create the scale; the
  // first request does.
  explicit Service(const std::string& ini,
                   const std::function<void(http::App&, DriverRegistry&)>& extra = {})
      : config_(Config::parse("[application]\ndrivers = scale_driver,odoo8\n" + ini)) {
    PluginContext context{config_, app_, drivers_};
    load_plugins(context);
    if (extra) extra(app_, drivers_);
    server_ = std::make_unique<test_support::RunningServer>(app_);
  }

  HttpReply request(std::string_view method, std::string_view path, std::string_view body = kCall) {
    return test_support::http_request("127.0.0.1", server_->port(), method, path, body, kJson);
  }
  HttpReply scale_read() { return request("POST", "/hw_proxy/scale_read"); }
  Json result() { return Json::parse(scale_read().body).at("result"); }
  Json status() { return Json::parse(request("POST", "/hw_proxy/status_json").body).at("result"); }

  // Usable only after a first request, since the scale is not registered at load. The cast gives
  // null if the driver found is not a scale.
  AbstractScaleDriver* scale() {
    return dynamic_cast<AbstractScaleDriver*>(drivers_.find("scale"));
  }
  DriverRegistry& drivers() { return drivers_; }
  std::uint16_t port() const { return server_->port(); }

  // Waits until scale_read's result is `expected` (a JSON text).
  bool wait_for_result(const std::string& expected, std::chrono::milliseconds timeout = 10s) {
    // Each try is a real request, so the first one also triggers the scale's registration. The
    // result is compared as text, which makes 3.0 and 3 different.
    return wait_until([&] { return result().dump() == expected; }, timeout);
  }

 private:
  Config config_;  // first: the scale's thread reads it until the registry stops it
  http::App app_;
  DriverRegistry drivers_;
  // Declared last and so destroyed first: serving ends before the registry and the app that the
  // handlers use are gone.
  std::unique_ptr<test_support::RunningServer> server_;
};

// A scale on a pseudo-terminal reached through a device link.
class ScalePluginTest : public ::testing::Test {
 protected:
  // The driver is given the link's path and not the terminal's, so a test can replace the terminal
  // behind it without touching the configuration.
  ScalePluginTest() { link_.point_to(pty_->slave_path()); }
  ~ScalePluginTest() override {
    service_.reset();  // stops the polling thread while the scale still answers
    // Null when a test has not created a scale or has already taken it away.
    if (scale_) scale_->stop();
  }

  // The extra text lands in the same section, so it must consist of whole option lines such as
  // "unit = g\n".
  std::string ini(const std::string& more = "") const {
    return "[scale_driver]\nprotocol_name = toledo\nport = " + link_.path() + "\n" + more;
  }

  // Starts the service and the scale, and makes the first request.
  Service& start(const std::string& more = "", std::string answer = toledo_frame("0")) {
    // The simulator comes first, so that the driver's first poll already finds a scale that
    // answers.
    scale_ = std::make_unique<test::ToledoSimulator>(*pty_, std::move(answer));
    service_ = std::make_unique<Service>(ini(more));
    // Any first request runs the hook that registers the scale; tests calling start() can use
    // scale() from here on.
    EXPECT_EQ(service_->request("POST", "/hw_proxy/handshake").status, 200);
    return *service_;
  }

  logging::Capture log_;
  test::DeviceLink link_{"ttyS7"};
  // Held by pointer so that a test can unplug it and make another. The simulator works on this
  // object, so scale_ has to stay declared after it and be destroyed before it.
  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  std::unique_ptr<test::ToledoSimulator> scale_;
  std::unique_ptr<Service> service_;
};

TEST_F(ScalePluginTest, ScaleIsRegisteredBeforeTheFirstHandlerAndRead) {
  scale_ = std::make_unique<test::ToledoSimulator>(*pty_, toledo_frame("12.345"));
  service_ = std::make_unique<Service>(ini());
  // Registration waits for the first request, so a service that has only been built must not hold
  // a driver yet.
  EXPECT_FALSE(service_->drivers().contains("scale")) << "nothing is read at load";
  EXPECT_EQ(service_->scale_read().status, 200);
  ASSERT_TRUE(service_->drivers().contains("scale"));
  EXPECT_EQ(service_->scale()->get_vendor_product(), "toledo");
  // The first reply may still be without a reading, because the polling thread fetches the weight
  // in the background; hence the wait before the exact body is checked.
  ASSERT_TRUE(service_->wait_for_result(R"({"weight":12.345,"unit":"kg","info":"ok"})"));
  const HttpReply reply = service_->scale_read();
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","result":{"weight":12.345,"unit":"kg","info":"ok"}})");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(service_->status().dump(), R"({"scale":{"status":"connected","messages":[]}})");
}

TEST_F(ScalePluginTest, OnlyPostIsAnswered) {
  Service& service = start();
  EXPECT_EQ(service.request("POST", "/hw_proxy/scale_read", "").status, 200) << "body not read";
  // Declared JSON that does not parse is refused, as on every route.
  EXPECT_EQ(service.request("POST", "/hw_proxy/scale_read", "not json").status, 400);
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(service.request(method, "/hw_proxy/scale_read").status, 405) << method;
  }
}

TEST_F(ScalePluginTest, StatusWordsAndUnitsReachTheClient) {
  Service& service = start("unit = g\n", toledo_frame("1500"));
  ASSERT_TRUE(service.wait_for_result(R"({"weight":1.5,"unit":"kg","info":"ok"})"));
  // Status letters are read bit by bit. In ASCII "A" is 0x41 and gives "moving" in a later test;
  // "Q" is 0x51, the same with 0x10 added, and yields "center_of_zero" as well.
  scale_->answer(toledo_frame("?Q"));
  ASSERT_TRUE(
      service.wait_for_result(R"({"weight":null,"unit":"kg","info":["moving","center_of_zero"]})"));
  scale_->answer(toledo_frame("?D"));
  // A negative load is answered as weight 0.0 and not as null, with the status telling it apart
  // from an empty scale.
  ASSERT_TRUE(service.wait_for_result(R"({"weight":0.0,"unit":"kg","info":["negative"]})"));
  // No examined bit: the last weight the scale sent, in kilograms.
  scale_->answer(toledo_frame("?@"));
  // The 1.5 is from the first answer, 1500 g. It has to survive the null and the 0.0 answered in
  // between.
  ASSERT_TRUE(service.wait_for_result(R"({"weight":1.5,"unit":"kg","info":"ok"})"));
}

TEST_F(ScalePluginTest, PollsAboutFiveTimesASecond) {
  start();
  // Counting starts once polling is under way, so the time the service needs to start does not
  // lower the number.
  ASSERT_TRUE(scale_->wait_for_requests(1, 5s));
  const std::size_t before = scale_->requests();
  std::this_thread::sleep_for(3s);
  const std::size_t polls = scale_->requests() - before;
  // Five polls a second make 15 in 3 s. The range leaves room below for a slow machine and little
  // above, since polling faster than configured would be wrong on any machine.
  EXPECT_GE(polls, 10u);
  EXPECT_LE(polls, 17u);
  const std::vector<double> spacing = gaps(scale_->request_times());
  for (double gap : spacing) EXPECT_GE(gap, 0.18);
  EXPECT_EQ(scale_->stray_bytes(), "");
}

// The first failed poll's trace is the slow one (the debug information is
// loaded then, which takes seconds under the sanitizers): one garbage
// answer takes that cost before a test starts timing a silence.
void fail_one_reading_first(test::ToledoSimulator& scale, logging::Capture& log) {
  // Only one garbage answer is queued; after it the simulator returns to its regular answer, which
  // is why callers can wait for their weight next.
  scale.queue_answers({toledo_frame("garbage")});
  ASSERT_TRUE(
      wait_until([&] { return count_scale_log(log, "error during acquiring of data") > 0; }, 60s));
}

TEST_F(ScalePluginTest, SilentScaleKeepsItsLastReadingAndIsAskedOnceASecond) {
  Service& service = start("", toledo_frame("2.5"));
  fail_one_reading_first(*scale_, log_);
  ASSERT_TRUE(service.wait_for_result(R"({"weight":2.5,"unit":"kg","info":"ok"})"));
  const auto silent_since = Clock::now();
  // An empty answer makes the scale silent while the terminal stays open, so polls end by time-out
  // and not by a lost connection.
  scale_->answer("");
  const std::size_t before = scale_->requests();
  std::this_thread::sleep_for(3500ms);
  // Each unanswered poll lasts about a second, so 3.5 s hold three or four of them. At the normal
  // pace there would be some 17.
  const std::size_t polls = scale_->requests() - before;
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 5u);
  // Well within the silence limit: the last reading stays.
  ASSERT_LT(Clock::now() - silent_since, AbstractScaleDriver::kSilenceLimit - 2s);
  EXPECT_EQ(service.result().dump(), R"({"weight":2.5,"unit":"kg","info":"ok"})");
  EXPECT_EQ(service.status().dump(), R"({"scale":{"status":"connected","messages":[]}})");
  const auto errors = messages(log_, kScaleLogger, "error during acquiring of data");
  ASSERT_FALSE(errors.empty());
  // The newest error is the one to look at, since the oldest comes from the garbage answer sent at
  // the beginning.
  EXPECT_THAT(errors.back(), HasSubstr("read time-out"));
}

// A scale switched off on a line that stays open: after 10 s without an
// answer its weight is no longer sold as current, and the status says why;
// it is back with its first answer.
TEST_F(ScalePluginTest, ScaleSilentForTenSecondsHasNoWeightUntilItAnswers) {
  Service& service = start("", toledo_frame("2.5"));
  fail_one_reading_first(*scale_, log_);
  ASSERT_TRUE(service.wait_for_result(R"({"weight":2.5,"unit":"kg","info":"ok"})"));
  // Taken before the scale falls silent. Its last good answer may be a poll interval older than
  // this, so the limit can seem to be reached slightly early; the lower bound below allows 500 ms
  // for that.
  const auto silent_since = Clock::now();
  scale_->answer("");
  const std::string connecting =
      R"({"scale":{"status":"connecting","messages":["The scale does not answer"]}})";
  ASSERT_TRUE(wait_until([&] { return service.status().dump() == connecting; }, 30s))
      << service.status().dump();
  const auto silent_for = Clock::now() - silent_since;
  // The limit, then at most the poll in progress (1 s) and a loaded machine.
  EXPECT_GE(silent_for, AbstractScaleDriver::kSilenceLimit - 500ms);
  // With the limit at 10 s, the status has to change between 9.5 and 14 s after the silence began.
  EXPECT_LT(silent_for, AbstractScaleDriver::kSilenceLimit + 4s);
  EXPECT_EQ(service.scale_read().body, kNoReadingReply);
  EXPECT_TRUE(service.scale()->active()) << "the line stays open";
  // The polls go on failing during the silence, but the message is logged when the state changes
  // and not once per poll.
  EXPECT_EQ(count_scale_log(log_, "The scale does not answer"), 1u);

  scale_->answer(toledo_frame("3"));
  // One good answer is enough to bring back both the weight and the connected status, without a
  // reconnection.
  ASSERT_TRUE(service.wait_for_result(R"({"weight":3.0,"unit":"kg","info":"ok"})"));
  EXPECT_EQ(service.status().dump(), R"({"scale":{"status":"connected","messages":[]}})");
}

TEST_F(ScalePluginTest, LostScaleClearsTheReadingUntilItIsBack) {
  Service& service = start("", toledo_frame("4"));
  ASSERT_TRUE(service.wait_for_result(R"({"weight":4.0,"unit":"kg","info":"ok"})"));

  // The simulator uses the terminal and has to go first. The link is removed before the terminal
  // closes, so a driver that notices the loss finds no port to open.
  scale_.reset();
  link_.remove();
  pty_.reset();  // unplugged
  ASSERT_TRUE(wait_until([&] { return !service.scale()->active(); }, 5s));
  EXPECT_EQ(service.scale_read().body, kNoReadingReply);
  EXPECT_EQ(service.status().dump(), R"({"scale":{"status":"disconnected","messages":[]}})");
  // Waits for a refused attempt, so that the second look at the reply shows the reading stays
  // empty during the retries too.
  ASSERT_TRUE(wait_until([&] { return count_scale_log(log_, "failed to connect to scale") > 0; }));
  EXPECT_EQ(count_scale_log(log_, "connection with scale lost"), 1u);
  EXPECT_EQ(service.scale_read().body, kNoReadingReply);

  pty_ = std::make_unique<test::Pty>();
  // The new simulator is running before the link is restored, so the first connection that
  // succeeds also gets an answer. The new terminal may have another path; the link hides that from
  // the driver.
  scale_ = std::make_unique<test::ToledoSimulator>(*pty_, toledo_frame("6.5"));
  link_.point_to(pty_->slave_path());  // plugged back
  ASSERT_TRUE(service.wait_for_result(R"({"weight":6.5,"unit":"kg","info":"ok"})"));
  EXPECT_EQ(service.status().dump(), R"({"scale":{"status":"connected","messages":[]}})");
}

TEST_F(ScalePluginTest, GarbageFailsReadingsAndTheNextGoodAnswerIsRead) {
  Service& service = start("", toledo_frame("1.25"));
  ASSERT_TRUE(service.wait_for_result(R"({"weight":1.25,"unit":"kg","info":"ok"})"));
  // The escape \x80 ends at the "g", which is no hex digit. Two stray bytes follow the complete
  // frame, and they must not spoil the exchanges after it.
  scale_->answer(toledo_frame("\xff\x80garbage") + "\x01\x7f");
  ASSERT_TRUE(wait_until(
      [&] {
        // Searches all logged failures, since each garbage answer adds one and the wanted text
        // need not be in the first.
        for (const auto& m : messages(log_, kScaleLogger, "error during acquiring of data")) {
          if (m.find("serial readout was not valid") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  // A reading that could not be parsed leaves the previous one in place.
  EXPECT_EQ(service.result().dump(), R"({"weight":1.25,"unit":"kg","info":"ok"})");
  scale_->answer(toledo_frame("3"));
  ASSERT_TRUE(service.wait_for_result(R"({"weight":3.0,"unit":"kg","info":"ok"})"));
}

TEST_F(ScalePluginTest, BytesWithoutEndFailReadingsAndTheNextGoodAnswerIsRead) {
  Service& service = start("", toledo_frame("1.25"));
  ASSERT_TRUE(service.wait_for_result(R"({"weight":1.25,"unit":"kg","info":"ok"})"));
  // Silences the simulator, so that the stream below is the only source of bytes on the line.
  scale_->answer("");
  // A line that streams bytes and never ends a frame, until told to stop.
  std::atomic<bool> streaming{true};
  std::jthread stream([&] {
    // One chunk is 1 + 63 = 64 bytes, so four of them reach the 256-byte bound named in the
    // expected error, and no chunk completes a frame.
    const std::string chunk = "\x02" + std::string(63, '9');
    while (streaming) {
      try {
        pty_->write(chunk, 50ms);
      } catch (const std::runtime_error&) {
        // The line's input is full until the next exchange reads it.
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::size_t before = scale_->requests();
  ASSERT_TRUE(wait_until(
      [&] {
        // Counted afresh on every try, because messages() returns the whole log and not just what
        // is new. Each match adds 1, as the comparison converts to 0 or 1.
        std::size_t overflows = 0;
        for (const auto& m : messages(log_, kScaleLogger, "error during acquiring of data")) {
          overflows += m.find("no complete answer within 256 bytes") != std::string::npos;
        }
        return overflows >= 3;
      },
      60s));
  EXPECT_GE(scale_->requests(), before + 3) << "each poll ended at the bound and the next came";
  EXPECT_EQ(service.result().dump(), R"({"weight":1.25,"unit":"kg","info":"ok"})");
  EXPECT_EQ(service.status().dump(), R"({"scale":{"status":"connected","messages":[]}})");
  streaming = false;
  // The stream must have ended before the scale answers again; otherwise its nines would mix with
  // the frame for "5".
  stream.join();
  scale_->answer(toledo_frame("5"));
  ASSERT_TRUE(service.wait_for_result(R"({"weight":5.0,"unit":"kg","info":"ok"})"));
}

// Many clients at once while the scale alternates between two readings as
// fast as it can be polled: every answer is one reading, never the weight
// of one with the status of the other.
TEST_F(ScalePluginTest, ConcurrentReadsEachGetOneWholeReading) {
  // An interval of 0 removes the pause between polls, so the stored reading changes as often as
  // possible while the clients read it.
  Service& service = start("poll_interval = 0\n", toledo_frame("2.5"));
  scale_->cycle({toledo_frame("2.5"), toledo_frame("?A")});
  const std::string weight = R"({"weight":2.5,"unit":"kg","info":"ok"})";
  const std::string moving = R"({"weight":null,"unit":"kg","info":["moving"]})";
  const std::string none = R"({"weight":null,"unit":"kg","info":["error"]})";
  // Once a weight has been stored, the no-reading answer is no longer a legitimate result, which
  // the count of zero at the end depends on.
  ASSERT_TRUE(service.wait_for_result(weight));

  constexpr int kClients = 8;
  constexpr int kRequests = 80;
  std::mutex seen_mutex;  // guards seen
  std::multiset<std::string> seen;
  {
    // The threads join at the end of this block, so afterwards the set is complete and can be read
    // without the mutex.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        HttpClient client("127.0.0.1", service.port());
        // Answers are gathered locally and merged once at the end. Taking the mutex for each
        // request would make the clients wait for one another and weaken the test.
        std::vector<std::string> mine;
        for (int n = 0; n < kRequests; ++n) {
          HttpReply reply = client.request("POST", "/hw_proxy/scale_read", kCall, kJson);
          // A failed request is recorded as "status 500" or the like. It matches neither reading,
          // so the check below reports it.
          mine.push_back(reply.status == 200 ? Json::parse(reply.body).at("result").dump()
                                             : "status " + std::to_string(reply.status));
        }
        std::lock_guard lock(seen_mutex);
        seen.insert(mine.begin(), mine.end());
      });
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kClients * kRequests));
  // Copied into a set so that each distinct answer is checked and reported once, not up to 640
  // times.
  for (const std::string& answer : std::set<std::string>(seen.begin(), seen.end())) {
    EXPECT_TRUE(answer == weight || answer == moving) << "torn or failed answer: " << answer;
  }
  // Both readings must have been seen; if only one had been, the clients would not have read
  // across a change.
  EXPECT_GT(seen.count(weight), 0u);
  EXPECT_GT(seen.count(moving), 0u);
  EXPECT_EQ(seen.count(none), 0u);
}

// ---------------------------------------------------------------------------
// A port that does not exist, and the hook's failures.

TEST(ScaleWithoutPort, RetriesEverySecondAndAnswersNoReading) {
  logging::Capture log;
  Service service("[scale_driver]\nprotocol_name = toledo\nport = /nonexistent/ttyS99\n");
  // A port that cannot be opened does not fail the hook: the request succeeds, the driver is
  // registered and goes on trying in the background.
  EXPECT_EQ(service.scale_read().body, kNoReadingReply);
  ASSERT_TRUE(wait_until([&] { return count_scale_log(log, "failed to connect to scale") >= 1; }));
  const std::size_t first = count_scale_log(log, "failed to connect to scale");
  // At one attempt a second, 2.5 s hold two or three further failures, depending on where in the
  // second the count began.
  std::this_thread::sleep_for(2500ms);
  const std::size_t more = count_scale_log(log, "failed to connect to scale") - first;
  EXPECT_GE(more, 2u);
  EXPECT_LE(more, 3u);
  EXPECT_EQ(service.scale_read().body, kNoReadingReply);
  EXPECT_EQ(service.status().dump(), R"({"scale":{"status":"disconnected","messages":[]}})");
}

struct HookFailure {
  const char* name;
  std::string ini;
  // Searched for as a part of the logged message, so it may be just the telling fragment, such as
  // the bad value "fast".
  std::string error;
};

class ScaleHookFailure : public ::testing::TestWithParam<HookFailure> {};

TEST_P(ScaleHookFailure, FailsTheFirstRequestOnceAndRegistersNothing) {
  const HookFailure& c = GetParam();
  logging::Capture log;
  // Building the service works even with a faulty configuration; the error surfaces with the first
  // request.
  Service service(c.ini);
  EXPECT_EQ(service.scale_read().status, 500);
  EXPECT_FALSE(service.drivers().contains("scale"));
  std::size_t logged = 0;
  for (const auto& record : log.records()) {
    logged += record.message.find(c.error) != std::string::npos;
  }
  // Counting records that contain the text proves that it was logged, and that it was not logged a
  // second time on its way up to the reply.
  EXPECT_EQ(logged, 1u) << log.text();

  // Served without a scale from then on; the hook is not tried again.
  EXPECT_EQ(service.scale_read().body, kNoReadingReply);
  // Other routes work normally after the failed hook, so a faulty scale configuration costs one
  // request and not the whole service.
  EXPECT_EQ(service.request("POST", "/hw_proxy/handshake").body,
            R"({"jsonrpc":"2.0","result":true})");
  EXPECT_EQ(service.status().dump(), "{}");
  std::size_t logged_after = 0;
  for (const auto& record : log.records()) {
    logged_after += record.message.find(c.error) != std::string::npos;
  }
  // The total is still one after three more requests, which shows that the hook did not run again.
  EXPECT_EQ(logged_after, 1u);
  EXPECT_FALSE(service.drivers().contains("scale"));
}

INSTANTIATE_TEST_SUITE_P(
    Hook, ScaleHookFailure,
    ::testing::Values(HookFailure{"UnitInCapitals",
                                  "[scale_driver]\nprotocol_name = toledo\nunit = KG\n",
                                  "unsupported scale unit: KG"},
                      HookFailure{"EmptyUnit", "[scale_driver]\nprotocol_name = toledo\nunit =\n",
                                  "unsupported scale unit: \n"},
                      HookFailure{"NoProtocolName", "[scale_driver]\nunit = kg\n",
                                  "scale_driver.protocol_name is not defined"},
                      HookFailure{"EmptyProtocolName", "[scale_driver]\nprotocol_name =\n",
                                  "scale_driver.protocol_name is not defined"},
                      HookFailure{"NoSection", "", "scale_driver.protocol_name is not defined"},
                      HookFailure{"UnknownProtocol", "[scale_driver]\nprotocol_name = nosuch\n",
                                  "tillport.plugins.scale_protocols.nosuch"},
                      HookFailure{"PollIntervalNotANumber",
                                  "[scale_driver]\nprotocol_name = toledo\npoll_interval = fast\n",
                                  "fast"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first requests arrive together: one of them runs the hook, the others
// wait, and every handler finds the scale registered.
TEST(ScaleHookOnce, ConcurrentFirstRequestsStartOneScale) {
  logging::Capture log;
  test::Pty pty;
  // The simulator runs directly on the terminal, without a device link, since nothing is unplugged
  // here.
  test::ToledoSimulator scale(pty, toledo_frame("1"));
  std::atomic<int> handlers{0};
  std::atomic<int> without_scale{0};
  auto service = std::make_unique<Service>(
      "[scale_driver]\nprotocol_name = toledo\nport = " + pty.slave_path() + "\n",
      [&](http::App& app, DriverRegistry& drivers) {
        // The probe checks the registry from inside a handler, the moment by which the scale must
        // exist. It records what it finds instead of failing there, and the totals are judged
        // after the clients are done.
        app.route("/probe", {"POST"}, [&](const http::Request&) {
          ++handlers;
          if (!drivers.contains("scale")) ++without_scale;
          return http::jsonrpc_reply(true);
        });
      });
  constexpr int kClients = 12;
  {
    // Every client waits here until all 12 have arrived, so that the first requests compete for
    // the hook.
    std::barrier ready(kClients);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        HttpClient client("127.0.0.1", service->port());
        ready.arrive_and_wait();
        // Odd numbers probe and even ones read the scale: six of each, which is the count of
        // handlers expected below.
        const char* path = i % 2 ? "/probe" : "/hw_proxy/scale_read";
        EXPECT_EQ(client.request("POST", path, kCall, kJson).status, 200);
      });
    }
  }
  EXPECT_EQ(handlers, kClients / 2);
  EXPECT_EQ(without_scale, 0);
  // Exactly one driver, though twelve requests arrived before the hook had run.
  EXPECT_EQ(service->drivers().size(), 1u);
  ASSERT_TRUE(scale.wait_for_requests(3, 5s));
  // A second driver would find the line taken and say so every second.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count_scale_log(log, "failed to connect to scale"), 0u);
  // The polling thread is stopped while the scale still answers; stopping the simulator first
  // would leave the last poll waiting for a time-out.
  service.reset();
  scale.stop();
}

}  // namespace
}  // namespace tillport::plugins
