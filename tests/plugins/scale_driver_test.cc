// The scale framework with a scripted protocol: units, the stored reading,
// the polling cadence, connection retries and losses, failed readings, and
// stopping. The Toledo protocol and the endpoint are tested end to end in
// scale_plugin_test.cc.
#include "plugins/scale_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "scale_test_support.h"

namespace tillport::plugins {
namespace {

using namespace scale_test;
using ::testing::HasSubstr;

// What the scripted protocol's connections are: a token, never read.
class TokenPort : public platform::SerialPort {
 public:
  std::string read(std::size_t, std::chrono::milliseconds) override { return {}; }
  void write(std::string_view) override {}
  void flush_input() override {}
  // Reports open throughout, so a lost line is scripted by throwing from the step and not through
  // the port.
  bool is_open() const override { return true; }
  void close() noexcept override {}
};

// A protocol whose every poll runs `step` with the poll's number (counted
// over all connections, from 0), and whose connection attempts fail while
// `failing_connects` is above 0. Records when connections were attempted
// and when polls started and ended.
class ScriptedScale : public AbstractScaleDriver {
 public:
  using Step = std::function<ScaleReading(int poll)>;

  ScriptedScale(Key key, const Config& config, double interval, Step step,
                std::string vendor = "scripted")
      : AbstractScaleDriver(key, config), interval_(interval), step_(std::move(step)) {
    // An empty name is allowed: the driver then reports "device_not_found", which
    // StatusAndIconFollowTheConnection relies on.
    set_vendor_product(std::move(vendor));
  }

  // Runs on the polling thread while a test may be storing a new pace, hence the atomic load. The
  // value is in seconds, so 0.01 means 10 ms.
  std::chrono::duration<double> poll_interval() const override {
    return std::chrono::duration<double>(interval_.load());
  }

  std::atomic<double> interval_;
  // Counted down by each refused attempt. Since attempts are about a second apart, 1000 keeps a
  // driver unconnected for the whole of a test, while 3 lets the fourth attempt succeed.
  std::atomic<int> failing_connects{0};

  struct Poll {
    Clock::time_point start;
    // Holds the clock's epoch until the poll finishes, so read it only for a poll that is known to
    // be over, for example one that has a successor.
    Clock::time_point end;
  };
  // Hands out a copy taken under the lock, because the polling thread may append, and so move the
  // elements, while a test walks through the list.
  std::vector<Poll> polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  std::vector<Clock::time_point> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  // Counts successes only, whereas connects() also lists refused attempts: after three refusals
  // and one success this is 1 and connects() has 4 entries.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 protected:
  std::unique_ptr<platform::SerialPort> establish_connection() override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal below, so that the spacing of failed attempts can be measured as
    // well.
    connects_.push_back(Clock::now());
    if (failing_connects > 0) {
      --failing_connects;
      throw platform::SerialError("could not open port /dev/scripted: No such file or directory");
    }
    ++connections_;
    return std::make_unique<TokenPort>();
  }

  // Numbers and records the poll, then runs the step. Whatever the step returns or throws goes
  // straight to the framework under test, so a step scripts a good reading, a failed one or a lost
  // connection.
  ScaleReading acquire_data(platform::SerialPort&) override {
    int number;
    {
      // The lock covers only the bookkeeping. If it were held during step_, a test calling polls()
      // would block for as long as a slow step sleeps.
      std::lock_guard lock(mutex_);
      number = static_cast<int>(polls_.size());
      polls_.push_back({Clock::now(), {}});
    }
    // A destructor records the end on both ways out, return and exception, so failed polls get an
    // end time too. It keeps an index, which stays valid when the vector grows, unlike a reference
    // to an element.
    struct RecordEnd {
      ScriptedScale& self;
      int number;
      ~RecordEnd() {
        std::lock_guard lock(self.mutex_);
        self.polls_[static_cast<std::size_t>(number)].end = Clock::now();
      }
    } record_end{*this, number};
    return step_(number);
  }

 private:
  // Being const, it can be called without the mutex.
  const Step step_;           // fixed before the thread starts
  mutable std::mutex mutex_;  // guards polls_, connects_ and connections_
  std::vector<Poll> polls_;
  std::vector<Clock::time_point> connects_;
  std::size_t connections_ = 0;
};

// The status is a plain text here, not a list of one word; the two differ in ScaleStatus
// comparisons and in the JSON.
ScaleReading ok_reading(double value) { return {value, std::string("ok")}; }

// Members are destroyed in reverse order, so the driver and its thread go before the config the
// driver was built with. Keep config first.
struct Started {
  Config config;
  std::shared_ptr<ScriptedScale> scale;
};

// A running scripted scale; `unit_line` goes into [scale_driver].
std::unique_ptr<Started> start(ScriptedScale::Step step, double interval = 0.01,
                               const std::string& unit_line = "", int failing_connects = 0) {
  // Allocated on the heap so that the config keeps its address when the result is handed to the
  // caller; the driver is constructed from that very object.
  auto started = std::make_unique<Started>();
  started->config = Config::parse("[scale_driver]\n" + unit_line);
  started->scale = make_scale_driver<ScriptedScale>(started->config, interval, std::move(step));
  // Must be set before start(), or the first attempt could succeed before the refusals are in
  // place.
  started->scale->failing_connects = failing_connects;
  started->scale->start();
  return started;
}

// What a driver answers when it holds no reading: a null weight and the one-word list "error", not
// the text "error".
const ScaleAnswer kNoReading{std::nullopt, std::vector<std::string>{"error"}};

// ---------------------------------------------------------------------------

struct UnitCase {
  const char* name;
  std::string unit_line;
  std::optional<double> value;
  std::optional<double> kilograms;
};

class UnitConversion : public ::testing::TestWithParam<UnitCase> {};

TEST_P(UnitConversion, WeightIsInKilograms) {
  const UnitCase& c = GetParam();
  auto s = start([&c](int) { return ScaleReading{c.value, std::string("ok")}; }, 0.01, c.unit_line);
  // Waits on the status because the weight cannot tell: in the null cases it is null both before
  // and after the first reading, while the status changes from the list "error" to the text "ok".
  ASSERT_TRUE(wait_until([&] { return s->scale->read().info == ScaleStatus("ok"); }));
  const std::optional<double> weight = s->scale->weight();
  // Has to be an ASSERT: past it, a present weight guarantees a present expectation, so both can
  // be dereferenced.
  ASSERT_EQ(weight.has_value(), c.kilograms.has_value());
  if (weight) EXPECT_DOUBLE_EQ(*weight, *c.kilograms);
}

// Expected values are the raw reading times the unit's factor: 1500 g gives 1500 x 0.001 = 1.5 kg.
// Zero has to stay a weight of 0 and must not turn into null, and null has to pass through without
// being multiplied.
INSTANTIATE_TEST_SUITE_P(
    Units, UnitConversion,
    ::testing::Values(UnitCase{"DefaultIsKg", "", 2.5, 2.5},
                      UnitCase{"Kg", "unit = kg\n", 2.5, 2.5},
                      UnitCase{"Grams", "unit = g\n", 1500, 1.5},
                      UnitCase{"Pounds", "unit = lb\n", 1, 0.45359237},
                      UnitCase{"Ounces", "unit = oz\n", 1, 0.02834952},
                      UnitCase{"ZeroIsAWeight", "unit = lb\n", 0, 0},
                      UnitCase{"NullStaysNullInGrams", "unit = g\n", std::nullopt, std::nullopt},
                      UnitCase{"NullStaysNullInOunces", "unit = oz\n", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitTable, ExactNamesOnly) {
  const auto& table = WEIGHT_UNIT_TO_KG();
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("oz"), 0.02834952);
  for (const char* unit_line : {"unit = KG\n", "unit = Kg\n", "unit =\n", "unit = kg.\n"}) {
    SCOPED_TRACE(unit_line);
    Config config = Config::parse(std::string("[scale_driver]\n") + unit_line);
    try {
      // The driver is only built, not started, so the unit has to be checked during construction.
      // Reaching the next line records a failure and still lets the remaining spellings run.
      make_scale_driver<ScriptedScale>(config, 0.1, [](int) { return ScaleReading{}; });
      ADD_FAILURE() << "constructed";
    } catch (const ScaleError& e) {
      // The expected text is built from the configured value, so the message must show the unit as
      // it was written: "unit = KG" gives "unsupported scale unit: KG".
      const std::string unit = config.get("scale_driver", "unit");
      EXPECT_EQ(std::string(e.what()), "unsupported scale unit: " + unit);
    }
  }
}

// ---------------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  ScaleReading reading;
  std::string json;  // the endpoint's result
};

class StoredReading : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(StoredReading, IsAnsweredAsAWhole) {
  const AnswerCase& c = GetParam();
  auto s = start([&c](int) { return c.reading; });
  ASSERT_TRUE(wait_until([&] { return !s->scale->polls().empty(); }));
  // A poll is listed as it starts, so one entry does not yet mean a stored reading. The start of a
  // second shows that the first one's result has been dealt with.
  ASSERT_TRUE(wait_until([&] { return s->scale->polls().size() > 1; }));  // the first is stored
  EXPECT_EQ(s->scale->read().to_json().dump(), c.json);
  // The step returns the same reading each time, so these separate calls can be compared even
  // though polling goes on between them.
  EXPECT_EQ(s->scale->read().weight, s->scale->weight());
  EXPECT_EQ(s->scale->read().info, s->scale->scale_status());
}

// A reading without a status gets the list "error" but keeps its weight, as with 2.0. A text
// status stays a text in the JSON and a list stays a list.
INSTANTIATE_TEST_SUITE_P(
    Readings, StoredReading,
    ::testing::Values(
        AnswerCase{"OkIsAText", ok_reading(1.25), R"({"weight":1.25,"unit":"kg","info":"ok"})"},
        AnswerCase{"StatusWords", ScaleReading{std::nullopt, std::vector<std::string>{"moving"}},
                   R"({"weight":null,"unit":"kg","info":["moving"]})"},
        AnswerCase{"NoStatusIsError", ScaleReading{2.0, std::nullopt},
                   R"({"weight":2.0,"unit":"kg","info":["error"]})"},
        AnswerCase{"EmptyReading", ScaleReading{},
                   R"({"weight":null,"unit":"kg","info":["error"]})"},
        AnswerCase{"ZeroWeight", ScaleReading{0.0, std::vector<std::string>{"negative"}},
                   R"({"weight":0.0,"unit":"kg","info":["negative"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleDriverTest, NewReadingReplacesTheOldAsAWhole) {
  std::atomic<int> phase{0};
  auto s = start([&](int) {
    return phase == 0 ? ScaleReading{5.0, std::vector<std::string>{"moving"}}
                      : ScaleReading{3.0, std::nullopt};
  });
  ASSERT_TRUE(wait_until([&] { return s->scale->read().weight == 5.0; }));
  EXPECT_EQ(s->scale->scale_status(), ScaleStatus(std::vector<std::string>{"moving"}));
  phase = 1;
  ASSERT_TRUE(wait_until([&] { return s->scale->read().weight == 3.0; }));
  // The second reading brings no status of its own. Were weight and status stored separately, the
  // old "moving" could survive beside 3.0; the answer must show "error" instead.
  EXPECT_EQ(s->scale->read(), (ScaleAnswer{3.0, std::vector<std::string>{"error"}}));
}

TEST(ScaleDriverTest, StatusAndIconFollowTheConnection) {
  Config config = Config::parse("");
  auto scale = make_scale_driver<ScriptedScale>(config, 0.01, [](int) { return ok_reading(1); });
  EXPECT_EQ(scale->get_vendor_product(), "scripted");
  EXPECT_EQ(scale->read(), kNoReading) << "before any reading";
  EXPECT_EQ(scale->get_status(Json::object()), (DriverStatus{"disconnected", {}}));
  scale->start();
  ASSERT_TRUE(wait_until([&] { return scale->active(); }));
  // The parameters make no difference to the status: an empty object, an unrelated key and null
  // all give the same answer.
  for (const Json& params : {Json::object(), Json{{"anything", 1}}, Json(nullptr)}) {
    EXPECT_EQ(scale->get_status(params), (DriverStatus{"connected", {}}));
    EXPECT_EQ(scale->get_status(params).to_json().dump(),
              R"({"status":"connected","messages":[]})");
  }

  auto nameless = make_scale_driver<ScriptedScale>(
      config, 0.01, [](int) { return ok_reading(1); }, "");
  EXPECT_EQ(nameless->get_vendor_product(), "device_not_found");
}

// ---------------------------------------------------------------------------
// Cadence.

TEST(ScaleCadence, PollsStartOneIntervalApart) {
  auto s = start([](int) { return ok_reading(1); }, 0.1);
  // Eleven starts give ten gaps to judge.
  ASSERT_TRUE(wait_until([&] { return s->scale->polls().size() >= 11; }));
  std::vector<Clock::time_point> starts;
  for (const auto& poll : s->scale->polls()) starts.push_back(poll.start);
  const std::vector<double> spacing = gaps(starts);
  double total = 0;
  for (double gap : spacing) {
    // The lower bound, with 5 ms of tolerance, holds for each gap. The upper bound is put on the
    // mean only, since a busy machine may delay a single poll.
    EXPECT_GE(gap, 0.095);
    total += gap;
  }
  const double mean = total / static_cast<double>(spacing.size());
  EXPECT_GE(mean, 0.095);
  EXPECT_LT(mean, 0.3);
}

TEST(ScaleCadence, SlowPollIsFollowedAtOnce) {
  auto s = start(
      [](int) {
        // Longer than the 200 ms interval, so the next poll is already due when this one ends.
        // Waiting a full interval after each poll would leave 0.2 s idle, well above the 0.1 s
        // allowed below.
        std::this_thread::sleep_for(500ms);
        return ok_reading(1);
      },
      0.2);
  ASSERT_TRUE(wait_until([&] { return s->scale->polls().size() >= 3; }));
  const auto polls = s->scale->polls();
  // Stops at the third poll: the ends used are those of polls 0 and 1, which are set because a
  // later poll has started.
  for (std::size_t i = 1; i < 3; ++i) {
    const double idle = std::chrono::duration<double>(polls[i].start - polls[i - 1].end).count();
    EXPECT_LT(idle, 0.1) << "poll " << i << " waited after a poll longer than the interval";
  }
}

TEST(ScaleCadence, FailedPollsKeepTheCadence) {
  logging::Capture log;
  // The return type is spelled out because a body that only throws would be deduced as void. A
  // driver that skipped its wait after an exception would show gaps near zero.
  auto s = start([](int) -> ScaleReading { throw ScaleAcquireDataError("read time-out"); }, 0.1);
  ASSERT_TRUE(wait_until([&] { return s->scale->polls().size() >= 6; }));
  std::vector<Clock::time_point> starts;
  for (const auto& poll : s->scale->polls()) starts.push_back(poll.start);
  for (double gap : gaps(starts)) EXPECT_GE(gap, 0.095);
  // The sixth start implies five finished failures, each already logged.
  EXPECT_GE(count_scale_log(log, "error during acquiring of data"), 5u);
}

TEST(ScaleCadence, IntervalIsReadBeforeEveryPoll) {
  auto s = start([](int) { return ok_reading(1); }, 0.005);
  ASSERT_TRUE(wait_until([&] { return s->scale->polls().size() >= 5; }));
  s->scale->interval_ = 0.3;
  const std::size_t before = s->scale->polls().size();
  // Within 700 ms the new pace allows starts at about 0.3 and 0.6 s. Had the old 5 ms been kept,
  // about 140 polls would follow.
  std::this_thread::sleep_for(700ms);
  // At most the poll already waiting, then two or three at the new pace.
  EXPECT_LE(s->scale->polls().size() - before, 4u);
}

// ---------------------------------------------------------------------------
// Failed readings and lost connections.

struct FailureCase {
  const char* name;
  std::function<void()> raise;
  const char* trace_part;
};

class FailedReading : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedReading, IsLoggedWithItsTraceAndKeepsTheReading) {
  const FailureCase& c = GetParam();
  logging::Capture log;
  std::atomic<bool> failing{false};
  auto s = start([&](int) {
    if (failing) c.raise();
    return ok_reading(4.5);
  });
  ASSERT_TRUE(wait_until([&] { return s->scale->weight() == 4.5; }));
  failing = true;
  const std::size_t polls = s->scale->polls().size();
  // Of the five further starts the first may belong to a poll begun before the switch and the last
  // may still be running, so the check below asks for three logged errors only.
  ASSERT_TRUE(wait_until([&] { return s->scale->polls().size() >= polls + 5; }));
  EXPECT_EQ(s->scale->read(), (ScaleAnswer{4.5, std::string("ok")}));
  EXPECT_EQ(s->scale->get_status(Json::object()).status, "connected");
  EXPECT_EQ(s->scale->connections(), 1u) << "a failed reading does not reconnect";
  const auto errors = messages(log, kScaleLogger, "error during acquiring of data");
  ASSERT_GE(errors.size(), 3u);
  EXPECT_THAT(errors.front(), HasSubstr(c.trace_part));
  // No other error may come from the scale's logger, so a failed reading is not also reported as a
  // lost connection.
  for (const auto& record : log.records()) {
    if (record.name == kScaleLogger && record.level == logging::Level::error) {
      EXPECT_THAT(record.message, ::testing::StartsWith("error during acquiring of data"));
    }
  }
}

// The last case throws an int, which no handler for std::exception catches; it must be logged as
// "unknown error" and leave the polling thread running.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedReading,
    ::testing::Values(FailureCase{"AcquireDataError",
                                  [] { throw ScaleAcquireDataError("read time-out"); },
                                  "ScaleAcquireDataError: read time-out"},
                      FailureCase{"OtherError", [] { throw Error("serial readout was not valid"); },
                                  "serial readout was not valid"},
                      FailureCase{"StandardException", [] { throw std::out_of_range("bad index"); },
                                  "out_of_range: bad index"},
                      FailureCase{"NotAnException", [] { throw 42; }, "unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleConnection, LostConnectionClearsTheReadingUntilTheNextOne) {
  logging::Capture log;
  std::atomic<int> losses{0};
  std::atomic<bool> lose{false};
  auto s = start([&](int) {
    // exchange makes exactly one poll lose the connection, however often the flag is looked at
    // afterwards.
    if (lose.exchange(false)) {
      ++losses;
      throw ScaleConnectionError("could not read the scale's answer");
    }
    // Readings after the loss differ from those before it, so a weight of 2.0 can only come from
    // the second connection.
    return ok_reading(losses > 0 ? 2.0 : 1.0);
  });
  ASSERT_TRUE(wait_until([&] { return s->scale->weight() == 1.0; }));
  // The next attempt fails, so the cleared reading stays for a second.
  s->scale->failing_connects = 1;
  // Set after failing_connects: the other way round, the driver could reconnect before the refusal
  // is in place and the empty reading would be missed.
  lose = true;
  ASSERT_TRUE(wait_until([&] { return !s->scale->active(); }));
  EXPECT_EQ(s->scale->read(), kNoReading);
  EXPECT_EQ(s->scale->get_status(Json::object()).status, "disconnected");
  EXPECT_EQ(count_scale_log(log, "connection with scale lost"), 1u);
  ASSERT_TRUE(wait_until([&] { return s->scale->weight() == 2.0; }, 5s));
  EXPECT_EQ(s->scale->get_status(Json::object()).status, "connected");
  // Two successes, the first connection and the one after the loss; the refused attempt between
  // them shows up in the log count below.
  EXPECT_EQ(s->scale->connections(), 2u);
  EXPECT_EQ(count_scale_log(log, "failed to connect to scale"), 1u);
}

TEST(ScaleConnection, FailedConnectionIsRetriedEverySecond) {
  logging::Capture log;
  auto s = start([](int) { return ok_reading(7); }, 0.01, "", 3);
  ASSERT_TRUE(wait_until([&] { return s->scale->weight() == 7.0; }, 10s));
  const auto attempts = s->scale->connects();
  // Three refusals and one success, at about 0, 1, 2 and 3 s, which leaves three gaps to check.
  ASSERT_EQ(attempts.size(), 4u);
  for (double gap : gaps(attempts)) {
    EXPECT_GE(gap, 0.95);
    EXPECT_LT(gap, 2.0);
  }
  const auto failures = messages(log, kScaleLogger, "failed to connect to scale");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures.front(), "failed to connect to scale");
}

TEST(ScaleConnection, ReadingIsEmptyWhileConnecting) {
  auto s = start([](int) { return ok_reading(7); }, 0.01, "", 1000);
  // Waits for the first attempt, so the answers below are those of a driver that is retrying and
  // not of one that has yet to begin.
  ASSERT_TRUE(wait_until([&] { return !s->scale->connects().empty(); }));
  EXPECT_EQ(s->scale->read(), kNoReading);
  EXPECT_EQ(s->scale->read().to_json().dump(), R"({"weight":null,"unit":"kg","info":["error"]})");
  EXPECT_EQ(s->scale->get_status(Json::object()), (DriverStatus{"disconnected", {}}));
}

// ---------------------------------------------------------------------------
// Stopping.

TEST(ScaleStop, DestroyingTheDriverStopsItsThreadPromptly) {
  // Each case catches the thread in a different wait, one of 30 s and one of about a second. Both
  // exceed the 500 ms allowed, so a destructor that sat out the wait would fail.
  struct Case {
    const char* name;
    double interval;
    int failing_connects;
  };
  for (const Case& c :
       {Case{"WaitingForTheNextPoll", 30.0, 0}, Case{"WaitingToRetryTheConnection", 0.01, 1000}}) {
    SCOPED_TRACE(c.name);
    auto s = start([](int) { return ok_reading(1); }, c.interval, "", c.failing_connects);
    ASSERT_TRUE(wait_until([&] {
      return c.failing_connects ? !s->scale->connects().empty() : !s->scale->polls().empty();
    }));
    // Gives the thread time to get from the poll or attempt just seen into the wait that follows
    // it.
    std::this_thread::sleep_for(50ms);
    const auto begin = Clock::now();
    s->scale.reset();
    EXPECT_LT(Clock::now() - begin, 500ms);
  }
}

TEST(ScaleStop, DriverThatNeverStartedIsDestroyedAtOnce) {
  Config config = Config::parse("");
  auto scale = make_scale_driver<ScriptedScale>(config, 0.01, [](int) { return ok_reading(1); });
  // Built, not started: nothing runs until start().
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(scale->connects().empty());
  EXPECT_TRUE(scale->polls().empty());
  EXPECT_FALSE(scale->active());
  const auto begin = Clock::now();
  // With no thread ever started, destruction has nothing to wake or join and must still work.
  scale.reset();
  EXPECT_LT(Clock::now() - begin, 500ms);
}

}  // namespace
}  // namespace tillport::plugins
