// The Toledo protocol: the answer grammar, the readings answers give, the
// frame reader, and whole exchanges with a scale played on a
// pseudo-terminal.
#include "plugins/scale_protocols/toledo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "support/pty.h"
#include "support/toledo_simulator.h"

namespace tillport::plugins {
namespace {

using namespace std::chrono_literals;
using test::toledo_frame;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Printable case names: letters and digits kept, everything else "_".
std::string case_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Plain ASCII ranges, so the result depends on no locale and a negative char is simply not
    // plain. Different texts can share a name: "-12" and " 12" both give "_12". That is enough for
    // a trace label, but not for parameterized test names, which must be unique.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

// ---------------------------------------------------------------------------
// The answer grammar.

struct GrammarCase {
  // Becomes the suffix of the test's name, so it has to be unique within the table and hold
  // nothing but letters, digits and underscores.
  const char* name;
  std::string answer;
  std::optional<toledo::AnswerMatch> expected;  // none: not valid
};

// The parameter is an unsigned char so that a status byte such as 0xff compares as 255 and never
// as a negative char. An AnswerMatch built here or by weight() has one of its two members set and
// the other empty.
toledo::AnswerMatch status(unsigned char byte) { return {byte, std::nullopt}; }
// The digits stay text at this stage: "007.50" has to come back with its zeros, since turning it
// into a number is left to parse_answer.
toledo::AnswerMatch weight(std::string digits) { return {std::nullopt, std::move(digits)}; }

class AnswerGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(AnswerGrammar, MatchesFromTheStart) {
  const GrammarCase& c = GetParam();
  EXPECT_EQ(toledo::match_answer(c.answer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerGrammar,
    ::testing::Values(
        GrammarCase{"Decimal", "12.345", weight("12.345")}, GrammarCase{"Zero", "0", weight("0")},
        GrammarCase{"LeadingZeros", "007.50", weight("007.50")},
        GrammarCase{"LineFeedAtTheEnd", "12\n", weight("12")},
        GrammarCase{"DecimalAndLineFeed", "1.5\n", weight("1.5")},
        GrammarCase{"TwoLineFeeds", "12\n\n", std::nullopt},
        GrammarCase{"LineFeedInside", "1\n2", std::nullopt},
        GrammarCase{"MinusSign", "-12", std::nullopt}, GrammarCase{"PlusSign", "+12", std::nullopt},
        GrammarCase{"UnitLetters", "12kg", std::nullopt},
        GrammarCase{"PointAtTheEnd", "12.", std::nullopt},
        GrammarCase{"PointAndLineFeed", "12.\n", std::nullopt},
        GrammarCase{"PointFirst", ".5", std::nullopt},
        GrammarCase{"TwoPoints", "1.2.3", std::nullopt},
        GrammarCase{"BlankBefore", " 12", std::nullopt},
        GrammarCase{"BlankAfter", "12 ", std::nullopt}, GrammarCase{"Comma", "12,5", std::nullopt},
        GrammarCase{"Empty", "", std::nullopt}, GrammarCase{"LoneLineFeed", "\n", std::nullopt},
        GrammarCase{"LoneQuestionMark", "?", std::nullopt},
        GrammarCase{"QuestionMarkLineFeed", "?\n", std::nullopt},
        GrammarCase{"QuestionMarkLineFeedMore", "?\nA", std::nullopt},
        GrammarCase{"StatusNoBit", "?\x40", status(0x40)},
        GrammarCase{"StatusMoving", "?A", status(0x41)},
        GrammarCase{"StatusTailIgnored", "?D and more", status(0x44)},
        GrammarCase{"StatusDigit", "?5", status('5')},
        GrammarCase{"StatusHighByte", "?\xff", status(0xff)},
        GrammarCase{"StatusNulByte", std::string("?\0", 2), status(0x00)},
        GrammarCase{"StatusQuestionMark", "??", status('?')},
        GrammarCase{"QuestionMarkAfterDigits", "1?A", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Readings.

struct ReadingCase {
  const char* name;
  std::string answer;
  // Given to parse_answer by reference, so it is both input (the value a status without examined
  // bits repeats) and output (a weight answer overwrites it).
  double last_weight_before;
  ScaleReading expected;
  double last_weight_after;
};

// The status of a reading is either the single text "ok" or a list of words. The explicit
// std::string selects the text form; words() below builds the list form.
ScaleReading ok(double value) { return {value, std::string("ok")}; }
ScaleReading words(std::optional<double> value, std::vector<std::string> list) {
  return {value, std::move(list)};
}

class AnswerReading : public ::testing::TestWithParam<ReadingCase> {};

// The copy in last_weight plays the part of the driver's memory between two answers. Weight
// answers have to change it, and status answers have to leave it as it was, even where the reading
// itself carries 0.0 or no value.
TEST_P(AnswerReading, GivesTheReadingAndKeepsTheLastWeight) {
  const ReadingCase& c = GetParam();
  double last_weight = c.last_weight_before;
  EXPECT_EQ(toledo::parse_answer(c.answer, last_weight), c.expected);
  EXPECT_EQ(last_weight, c.last_weight_after);
}

// Six bits are examined: 0x01 moving, 0x02 over_capacity, 0x04 negative, 0x08
// outside_zero_capture_range, 0x10 center_of_zero, 0x20 net_weight. So 0x51 = 0x40 + 0x10 + 0x01
// gives moving and center_of_zero, in bit order. 0x40 and 0x80 add no word: 0xc0 reads as "ok"
// with the last weight. Once any word is present the value is empty, except that the negative bit
// makes it 0.0, also when other bits are set, as 0xff shows.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerReading,
    ::testing::Values(
        ReadingCase{"Weight", "12.345", 0.0, ok(12.345), 12.345},
        ReadingCase{"ZeroWeight", "0", 3.0, ok(0.0), 0.0},
        ReadingCase{"WeightWithLineFeed", "12\n", 0.0, ok(12.0), 12.0},
        ReadingCase{"NoBitBeforeAnyWeight", "?\x40", 0.0, ok(0.0), 0.0},
        ReadingCase{"NoBitGivesTheLastWeight", "?\x40", 7.25, ok(7.25), 7.25},
        ReadingCase{"UnexaminedBitsOnly", "?\xc0", 2.5, ok(2.5), 2.5},
        ReadingCase{"Moving", "?\x41", 7.25, words(std::nullopt, {"moving"}), 7.25},
        ReadingCase{"Negative", "?\x44", 7.25, words(0.0, {"negative"}), 7.25},
        ReadingCase{"NegativeWithTail", "?\x44xyz", 0.0, words(0.0, {"negative"}), 0.0},
        ReadingCase{"MovingAndCenterOfZero", "?\x51", 0.0,
                    words(std::nullopt, {"moving", "center_of_zero"}), 0.0},
        ReadingCase{"OverCapacity", "?\x42", 0.0, words(std::nullopt, {"over_capacity"}), 0.0},
        ReadingCase{"OutsideZeroCaptureRange", "?\x48", 0.0,
                    words(std::nullopt, {"outside_zero_capture_range"}), 0.0},
        ReadingCase{"NetWeight", "?\x60", 0.0, words(std::nullopt, {"net_weight"}), 0.0},
        ReadingCase{"EveryBitInTableOrder", "?\xff", 1.0,
                    words(0.0, {"moving", "over_capacity", "negative", "outside_zero_capture_range",
                                "center_of_zero", "net_weight"}),
                    1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// An invalid answer has to throw a plain Error. ScaleError is caught ahead of it, so an exception
// that is both lands in the first handler and fails the test. The exchange tests rely on the same
// distinction when they expect "failed: " and not "acquire: ".
TEST(AnswerReadingFailure, InvalidAnswersFailAndKeepTheLastWeight) {
  for (const std::string answer : {"-12", "12kg", "12.", ".5", " 12", "?", "?\n", "", "12\n\n"}) {
    SCOPED_TRACE(case_name(answer));
    // A value other than zero, so that a parser which resets the weight before it throws would be
    // noticed.
    double last_weight = 4.5;
    try {
      toledo::parse_answer(answer, last_weight);
      ADD_FAILURE() << "parsed";
    } catch (const ScaleError&) {
      ADD_FAILURE() << "a scale error class";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "serial readout was not valid");
    }
    EXPECT_EQ(last_weight, 4.5);
  }
}

// ---------------------------------------------------------------------------
// The frame reader.

struct FrameCase {
  const char* name;
  std::string bytes;                  // what the line delivers
  std::optional<std::string> answer;  // none: overflow
  std::size_t consumed;               // bytes taken before the reader stopped
};

class FrameReading : public ::testing::TestWithParam<FrameCase> {};

// Bytes are pushed one at a time, and the loop leaves at the first step that is not "more".
// Whatever follows in the case is never offered to the reader, which is why consumed() tells
// exactly where it stopped.
TEST_P(FrameReading, TakesTheAnswerAfterTheLastStxUpToItsCr) {
  const FrameCase& c = GetParam();
  toledo::FrameReader reader;
  toledo::FrameReader::Step step = toledo::FrameReader::Step::more;
  for (char byte : c.bytes) {
    step = reader.push(byte);
    // Checked after every byte and not just at the end, so the buffer may not outgrow the bound
    // even for a moment while noise is coming in.
    ASSERT_LE(reader.answer().size(), toledo::kMaxFrameBytes);
    if (step != toledo::FrameReader::Step::more) break;
  }
  if (c.answer) {
    ASSERT_EQ(step, toledo::FrameReader::Step::complete);
    EXPECT_EQ(reader.answer(), *c.answer);
  } else {
    EXPECT_EQ(step, toledo::FrameReader::Step::overflow);
  }
  EXPECT_EQ(reader.consumed(), c.consumed);
}

const std::string kStx = "\x02";
// STX and CR count towards the bound, hence the 2: with a bound of 256 these are 254 digits, and
// the whole frame is exactly 256 bytes long.
const std::string kLongAnswer(toledo::kMaxFrameBytes - 2, '7');

// The bound counts all bytes taken, noise and dropped starts included, not just the answer. In
// LastStxWins that is x, STX, 1, STX, three characters and CR, 8 in all, though the answer is only
// "2.5". The two longest frames mark the edge: a CR as the last allowed byte still completes the
// frame, while one more digit in its place overflows at that byte and the CR behind it is never
// read.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReading,
    ::testing::Values(
        FrameCase{"Plain", kStx + "12.345\r", "12.345", 8},
        FrameCase{"BytesAfterTheCrAreLeft", kStx + "1\r" + kStx + "2\r", "1", 3},
        FrameCase{"NoiseBeforeStx", "noise" + kStx + "3\r", "3", 8},
        FrameCase{"LastStxWins", "x" + kStx + "1" + kStx + "2.5\r", "2.5", 8},
        FrameCase{"CrBeforeStxIgnored", "\r\r" + kStx + "4\r", "4", 5},
        FrameCase{"NoiseAndCrBeforeStx", "ab\rc" + kStx + "?D\r", "?D", 8},
        FrameCase{"EmptyFrame", kStx + "\r", "", 2},
        FrameCase{"LineFeedKept", kStx + "12\n\r", "12\n", 5},
        FrameCase{"LongestFrame", kStx + kLongAnswer + "\r", kLongAnswer, toledo::kMaxFrameBytes},
        FrameCase{"OneByteTooLong", kStx + kLongAnswer + "7\r", std::nullopt,
                  toledo::kMaxFrameBytes},
        FrameCase{"GarbageWithoutStx", std::string(1000, 'x'), std::nullopt,
                  toledo::kMaxFrameBytes},
        FrameCase{"CrWithoutStx", std::string(1000, '\r'), std::nullopt, toledo::kMaxFrameBytes},
        FrameCase{"StxWithoutEnd", std::string(1000, '\x02'), std::nullopt, toledo::kMaxFrameBytes},
        FrameCase{"StartedFrameWithoutCr", kStx + std::string(1000, '5'), std::nullopt,
                  toledo::kMaxFrameBytes}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The driver's settings.

Config scale_config(const std::string& keys) {
  // The keys land in the [scale_driver] section because they are appended right after its header.
  // Each one has to bring its own line end.
  return Config::parse("[scale_driver]\nprotocol_name = toledo\n" + keys);
}

// Opens real ports and keeps the settings each open asked for.
class RecordingPorts : public platform::SerialPorts {
 public:
  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings& settings) override {
    // Noted before the real open, so an attempt that then throws is recorded too. An empty list
    // therefore proves that open() was never called.
    opened.push_back(settings);
    return platform::system_serial_ports().open(settings);
  }
  std::vector<platform::PortInfo> list() override { return {}; }
  std::vector<platform::SerialSettings> opened;
};

TEST(ToledoSettings, DefaultsAndConfiguredValues) {
  RecordingPorts ports;
  {
    // No [scale_driver] section at all: each value checked in this block is the driver's own
    // default, and building the driver needs no open port.
    Config config = Config::parse("");
    auto driver = make_scale_driver<ToledoScaleDriver>(config, ports);
    EXPECT_DOUBLE_EQ(driver->poll_interval().count(), 0.2);
    EXPECT_DOUBLE_EQ(driver->kg_per_unit(), 1.0);
    EXPECT_EQ(driver->get_vendor_product(), "toledo");
    EXPECT_EQ(driver->get_status(Json::object()), (DriverStatus{"disconnected", {}}));
    EXPECT_EQ(driver->last_weight(), 0.0);
    const platform::SerialSettings line = driver->line_settings();
    EXPECT_EQ(line.device, "/dev/ttyS0");
    EXPECT_EQ(line.baudrate, 9600);
  }
  Config config = scale_config("port = /dev/ttyUSB3\nbaudrate = 4800\npoll_interval = 0.05\n");
  auto driver = make_scale_driver<ToledoScaleDriver>(config, ports);
  EXPECT_DOUBLE_EQ(driver->poll_interval().count(), 0.05);
  const platform::SerialSettings line = driver->line_settings();
  EXPECT_EQ(line.device, "/dev/ttyUSB3");
  EXPECT_EQ(line.baudrate, 4800);
  // The configuration above sets none of the five values checked from here on. Seven data bits,
  // even parity, one stop bit and no flow control come from the driver, whatever speed is
  // configured.
  EXPECT_EQ(line.bytesize, 7);
  EXPECT_EQ(line.parity, platform::Parity::even);
  EXPECT_EQ(line.stopbits, platform::StopBits::one);
  EXPECT_FALSE(line.rtscts);
  EXPECT_FALSE(line.xonxoff);
}

// A key that is present but empty is not the same as a missing one. Without "unit" the driver
// takes 1.0 kg per unit, as the test above shows, but "unit =" is refused, and so is an empty
// poll_interval. These settings are read during construction, unlike the baudrate.
TEST(ToledoSettings, ConstructionFailures) {
  RecordingPorts ports;
  struct Case {
    const char* keys;
    const char* error_part;
  };
  for (const Case& c :
       {Case{"unit = KG\n", "unsupported scale unit: KG"},
        Case{"unit =\n", "unsupported scale unit: "}, Case{"poll_interval =\n", "poll_interval"},
        Case{"poll_interval = fast\n", "fast"}}) {
    SCOPED_TRACE(c.keys);
    Config config = scale_config(c.keys);
    try {
      make_scale_driver<ToledoScaleDriver>(config, ports);
      ADD_FAILURE() << "constructed";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error_part));
    }
  }
}

// The substring check above would also accept text after the colon. The exact comparison shows
// that nothing follows it when the configured unit is empty, and the handler pins the type to
// ScaleError.
TEST(ToledoSettings, UnitErrorNamesTheConfiguredTextExactly) {
  RecordingPorts ports;
  Config config = scale_config("unit =\n");
  try {
    make_scale_driver<ToledoScaleDriver>(config, ports);
    ADD_FAILURE() << "constructed";
  } catch (const ScaleError& e) {
    EXPECT_STREQ(e.what(), "unsupported scale unit: ");
  }
}

// The baudrate is read when a connection is made, so a bad value leaves construction alone and
// fails each attempt. The second attempt shows that the first failure is not remembered as a
// half-open state, and the empty list at the end that the value is refused before any port is
// opened.
TEST(ToledoSettings, BadBaudrateFailsEachConnectionAttempt) {
  for (const char* value : {"fast", "9600.5", "0", "4000001"}) {
    SCOPED_TRACE(value);
    RecordingPorts ports;
    Config config = scale_config(std::string("baudrate = ") + value + "\n");
    auto driver = make_scale_driver<ToledoScaleDriver>(config, ports);  // not read here
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        driver->establish_connection();
        ADD_FAILURE() << "opened";
      } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr(value));
      }
    }
    EXPECT_TRUE(ports.opened.empty());
  }
}

// ---------------------------------------------------------------------------
// Exchanges with a scale on a pseudo-terminal.

class ToledoExchange : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, not of this list. pty_ comes from
  // its default initializer before config_ asks it for the slave path, and by the time scale_ is
  // built the driver has already opened the port.
  ToledoExchange()
      : config_(scale_config("port = " + pty_->slave_path() + "\nbaudrate = 19200\n")),
        driver_(make_scale_driver<ToledoScaleDriver>(config_, ports_)),
        port_(driver_->establish_connection()) {}

  ~ToledoExchange() override {
    // scale_ is empty here after the broken-line test, which drops it itself.
    if (scale_) scale_->stop();
  }

  // The reading of one exchange, or its failure: "acquire: " for a failed
  // reading, "connection: " for a broken link, "failed: " for any other.
  std::string exchange() {
    // std::to_string prints six decimals and the status is dumped as JSON, so 12.345 reads as
    // 12.345000 "ok" and a moving scale as null ["moving"]. The two scale errors are caught ahead
    // of std::exception, which would otherwise take them and lose the distinction the prefixes
    // make.
    try {
      ScaleReading reading = driver_->acquire_data(*port_);
      std::string out = reading.value ? std::to_string(*reading.value) : "null";
      out += " ";
      out += reading.status ? to_json(*reading.status).dump() : "-";
      return out;
    } catch (const ScaleAcquireDataError& e) {
      return std::string("acquire: ") + e.what();
    } catch (const ScaleConnectionError& e) {
      return std::string("connection: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

  // The order of these members matters: each uses ones above it, from the terminal through the
  // configuration and the driver to the open port. Destruction runs the other way, so the port is
  // closed while the terminal still exists.
  std::unique_ptr<test::Pty> pty_ = std::make_unique<test::Pty>();
  RecordingPorts ports_;
  Config config_;
  std::shared_ptr<ToledoScaleDriver> driver_;
  std::unique_ptr<platform::SerialPort> port_;
  std::unique_ptr<test::ToledoSimulator> scale_ =
      std::make_unique<test::ToledoSimulator>(*pty_, "");
};

// The fixture has already opened the port once. The speed is checked twice: as requested from
// RecordingPorts, and as it really arrived in the terminal's settings, read from the slave side.
TEST_F(ToledoExchange, OpensThePortWithTheConfiguredSpeed) {
  ASSERT_EQ(ports_.opened.size(), 1u);
  EXPECT_EQ(ports_.opened[0].device, pty_->slave_path());
  EXPECT_EQ(ports_.opened[0].baudrate, 19200);
  termios tio = pty_->slave_termios();
  EXPECT_EQ(cfgetospeed(&tio), B19200);
}

struct ExchangeCase {
  const char* name;
  std::string sent;      // what the scale sends for the request
  std::string expected;  // exchange()'s text
};

// WithParamInterface and not TestWithParam, because the latter is itself a Test and the class
// would then have two Test bases.
class ToledoAnswers : public ToledoExchange, public ::testing::WithParamInterface<ExchangeCase> {};

// One request even for an invalid answer: the driver reports the failure and does not ask again by
// itself. No stray bytes means it sent nothing besides the request.
TEST_P(ToledoAnswers, OneExchange) {
  scale_->answer(GetParam().sent);
  EXPECT_EQ(exchange(), GetParam().expected);
  EXPECT_EQ(scale_->requests(), 1u);
  EXPECT_EQ(scale_->stray_bytes(), "");
}

const char* const kNotValid = "failed: serial readout was not valid";

// Some literals are split after \x02 because a hex escape takes in all hex digits that follow:
// "\x021" would be one character. Each case gets a new driver, so a status without examined bits
// reads 0.0 here. The last case sends STX and 400 digits without a CR, so the bound ends it before
// any time-out can.
INSTANTIATE_TEST_SUITE_P(
    Answers, ToledoAnswers,
    ::testing::Values(ExchangeCase{"Weight", toledo_frame("12.345"), "12.345000 \"ok\""},
                      ExchangeCase{"Zero", toledo_frame("0"), "0.000000 \"ok\""},
                      ExchangeCase{"NoExaminedBit", toledo_frame("?\x40"), "0.000000 \"ok\""},
                      ExchangeCase{"Moving", toledo_frame("?\x41"), "null [\"moving\"]"},
                      ExchangeCase{"Negative", toledo_frame("?\x44"), "0.000000 [\"negative\"]"},
                      ExchangeCase{"MovingCenterOfZero", toledo_frame("?\x51"),
                                   "null [\"moving\",\"center_of_zero\"]"},
                      ExchangeCase{"StatusWithTail", toledo_frame("?\x44zz"),
                                   "0.000000 [\"negative\"]"},
                      ExchangeCase{"WeightAndLineFeed", toledo_frame("12\n"), "12.000000 \"ok\""},
                      ExchangeCase{"NoiseThenTwoStx",
                                   "noise\x02"
                                   "1\x02"
                                   "2.5\r",
                                   "2.500000 \"ok\""},
                      ExchangeCase{"CrNoiseBeforeStx",
                                   "\r\r\x02"
                                   "3\r",
                                   "3.000000 \"ok\""},
                      ExchangeCase{"MinusSign", toledo_frame("-12"), kNotValid},
                      ExchangeCase{"UnitLetters", toledo_frame("12kg"), kNotValid},
                      ExchangeCase{"TrailingPoint", toledo_frame("12."), kNotValid},
                      ExchangeCase{"LeadingPoint", toledo_frame(".5"), kNotValid},
                      ExchangeCase{"BlankFirst", toledo_frame(" 12"), kNotValid},
                      ExchangeCase{"LoneQuestionMark", toledo_frame("?"), kNotValid},
                      ExchangeCase{"QuestionMarkLineFeed", toledo_frame("?\n"), kNotValid},
                      ExchangeCase{"Garbage", toledo_frame("\x01\xfe\x7f"), kNotValid},
                      ExchangeCase{"NoEndWithinTheBound", "\x02" + std::string(400, '9'),
                                   "acquire: no complete answer within 256 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToledoExchange, BytesAfterTheFrameAnswerTheNextExchange) {
  // One request answered with two frames and a stray tail: the second frame
  // waits in the input and is the next answer, the tail counts as noise
  // before the third answer's STX.
  scale_->queue_answers({toledo_frame("1") + toledo_frame("2") + "tail", "", toledo_frame("3")});
  EXPECT_EQ(exchange(), "1.000000 \"ok\"");
  EXPECT_EQ(exchange(), "2.000000 \"ok\"");
  EXPECT_EQ(exchange(), "3.000000 \"ok\"");
  // Three requests for three readings: the driver asks each time, even when an answer is already
  // waiting. The second reading can only be 2 if it does not empty the input before it asks.
  EXPECT_EQ(scale_->requests(), 3u);
  EXPECT_EQ(driver_->last_weight(), 3.0);
}

// The scale is left as the fixture built it and sends nothing. The limits are wide on purpose: a
// little under a second for timer rounding, and up to three seconds for a loaded machine.
TEST_F(ToledoExchange, SilentScaleTimesOutAfterOneSecond) {
  const auto start = Clock::now();
  EXPECT_EQ(exchange(), "acquire: read time-out");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// STX and digits without a CR are never taken as a weight, or a cut-off 12.3 could stand for
// 12.34.
TEST_F(ToledoExchange, AnswerCutShortTimesOut) {
  scale_->answer(
      "\x02"
      "12.3");
  EXPECT_EQ(exchange(), "acquire: read time-out");
}

TEST_F(ToledoExchange, EndlessBytesFailOneReadingAndTheNextAnswerIsRead) {
  // Far more than the bound, with neither STX nor CR.
  scale_->queue_answers({std::string(3000, 'x')});
  scale_->answer(toledo_frame("8.5"));
  const auto start = Clock::now();
  EXPECT_EQ(exchange(), "acquire: no complete answer within 256 bytes");
  EXPECT_LT(Clock::now() - start, 900ms) << "the bound, not the time-out, ended the exchange";
  // The rest of the burst may still be on its way; within a few exchanges
  // the scale's own answer comes through.
  std::string got;
  // 3000 - 256 leaves 2744 bytes. Taken at 256 per exchange they would cost ten more failures, so
  // five tries are enough only if the driver gets rid of leftover input faster than that.
  for (int i = 0; i < 5 && got != "8.500000 \"ok\""; ++i) got = exchange();
  EXPECT_EQ(got, "8.500000 \"ok\"");
}

// The final status has no examined bit and so repeats the weight the driver kept. It has to be the
// 5.5 from three exchanges earlier, past both a moving status and an invalid answer.
TEST_F(ToledoExchange, LastWeightSurvivesStatusAnswersAndFailures) {
  scale_->queue_answers(
      {toledo_frame("5.5"), toledo_frame("?A"), toledo_frame("bad"), toledo_frame("?\x40")});
  EXPECT_EQ(exchange(), "5.500000 \"ok\"");
  EXPECT_EQ(exchange(), "null [\"moving\"]");
  EXPECT_EQ(exchange(), kNotValid);
  EXPECT_EQ(exchange(), "5.500000 \"ok\"");
}

TEST_F(ToledoExchange, MatchedAnswersAreLoggedAtDebugOnTheProtocolLogger) {
  logging::configure_from(
      Config::parse("[loggers]\nkeys = root, toledo\n[handlers]\nkeys =\n[formatters]\nkeys =\n"
                    "[logger_root]\nlevel = WARNING\nhandlers =\n"
                    "[logger_toledo]\nlevel = DEBUG\nhandlers =\n"
                    "qualname = tillport.plugins.scale_protocols.toledo\n"));
  logging::Capture capture;
  scale_->queue_answers({toledo_frame("12.5"), toledo_frame("?A"), toledo_frame("bad")});
  exchange();
  exchange();
  exchange();
  // Logging is set up for the whole process, so the default is put back before the checks; later
  // tests must not inherit the DEBUG level.
  logging::configure_default();
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.name != "tillport.plugins.scale_protocols.toledo") continue;
    EXPECT_EQ(record.level, logging::Level::debug);
    lines.push_back(record.message);
  }
  // Two lines for three answers: "bad" does not match the grammar and leaves no record. The status
  // byte is logged in hex, so "A" appears as 0x41.
  EXPECT_EQ(lines, (std::vector<std::string>{"answer groups: status=none weight=12.5",
                                             "answer groups: status=0x41 weight=none"}));
}

TEST_F(ToledoExchange, BrokenLineIsAConnectionErrorWithTheSerialCause) {
  // The simulator was built on *pty_, so it goes first. The port stays open on the driver's side
  // and notices the loss only when it is used.
  scale_.reset();
  pty_.reset();  // the scale's end of the line is gone
  try {
    driver_->acquire_data(*port_);
    ADD_FAILURE() << "read a broken line";
  } catch (const ScaleConnectionError& e) {
    try {
      // Returns normally when the exception carries no nested one, and the failure on the next
      // line then reports the missing cause.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause kept";
    } catch (const platform::SerialError& cause) {
      EXPECT_THAT(cause.what(), HasSubstr("failed on port"));
    }
  }
}

}  // namespace
}  // namespace tillport::plugins
