// The payment exchange against a terminal simulated on a pseudo-terminal:
// every outcome of the exchange, byte for byte on the wire and line by line
// in the log, the configuration map with its port search, the status, the
// waits of the protocol, and one payment at a time.
#include "payment_terminal/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <optional>
#include <ostream>
#include <thread>

#include "recording_log.h"
#include "support/terminal_simulator.h"

namespace tillport::payment_terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using test::kAck;
using test::kEnq;
using test::kEot;
using test::kWorkedFrame;

// Short waits for the tests that are about bytes, not time; the waits
// themselves are tested with the real Timing further down.
constexpr Timing kQuick{1000ms, 1000ms, 100ms};

// This request makes exactly kWorkedFrame: 12.5 becomes 00001250 in minor units, card becomes mode
// 1 and EUR becomes 978. If one of the two changes, the other must follow.
const std::string kCardEur = R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "EUR"})";

// Adding two chars in C++ gives an int and not a text, so runs of single signals are joined
// through this helper.
std::string signals(std::initializer_list<char> bytes) { return std::string(bytes); }

// The frame for another request: the worked frame with its amount, mode
// and currency replaced, and its LRC made again.
std::string frame_for(const std::string& amount, char mode, const std::string& currency) {
  // The frame has 37 bytes: STX, 34 characters of text, ETX and the LRC. The amount starts at
  // index 3, the mode is at 12 and the currency at 14, so amount must have 8 characters and
  // currency 3, or the rest would shift. The LRC is the XOR of the 35 bytes from index 1, which
  // leaves STX out and takes ETX in.
  std::string frame = kWorkedFrame;
  frame.replace(3, 8, amount);
  frame[12] = mode;
  frame.replace(14, 3, currency);
  frame.back() = test::xor_of(frame.substr(1, 35));
  return frame;
}

std::string with_control_bytes_escaped(const std::string& text) {
  std::string out;
  // Control bytes appear as a caret and their decimal value: ENQ as ^5, EOT as ^4, ACK as ^6. The
  // loop variable is unsigned because a byte of 0x80 or above could be negative as a plain char
  // and would pass for a control byte.
  for (unsigned char c : text) out += c < 0x20 ? "^" + std::to_string(c) : std::string(1, c);
  return out;
}

// A terminal on a pseudo-terminal, the facility that opens it, and a log
// capture around one driver.
class Terminal {
 public:
  explicit Terminal(test::TerminalBehaviour behaviour = {}, Timing timing = kQuick,
                    ConfigurationMap config = {})
      : ports_({{pty_.slave_path(), "Telium test terminal"}}),
        simulator_(pty_, std::move(behaviour)) {
    // emplace does not replace a key that is already there, so a test that brings its own device
    // name keeps it. The driver is created here in the body and not in the initialiser list
    // because its map needs this entry first.
    config.emplace(std::string(kDeviceNameKey), pty_.slave_path());
    driver_ = std::make_unique<Driver>(config, Environment{&ports_, &log_, timing});
  }

  Driver& driver() { return *driver_; }
  test::TerminalSimulator& simulator() { return simulator_; }
  test::ListedSerialPorts& ports() { return ports_; }
  RecordingLog& log() { return log_; }
  const std::string& path() const { return pty_.slave_path(); }

  // What the point of sale wrote, once it has written `expected_size`
  // bytes or a generous time has passed.
  std::string wire(std::size_t expected_size) {
    // The whole of what arrived is returned, not just the expected number of bytes, so bytes too
    // many fail the comparison as well. When too few arrive the wait ends after 2 s and the
    // shorter text is returned.
    simulator_.wait_until([&](std::string_view got) { return got.size() >= expected_size; }, 2s);
    return simulator_.received();
  }

 private:
  // The order of these members matters. ports_ and simulator_ are built from pty_, so it comes
  // first. driver_ holds pointers to ports_ and log_, so it comes last and is destroyed before
  // them.
  test::Pty pty_;
  test::ListedSerialPorts ports_;
  test::TerminalSimulator simulator_;
  RecordingLog log_;
  std::unique_ptr<Driver> driver_;
};

TEST(Transaction, FullExchangeWithTheWorkedFrame) {
  Terminal terminal;
  RecordingLog& log = terminal.log();
  EXPECT_TRUE(terminal.driver().transaction_start(kCardEur));

  // What the driver writes, in order: ENQ, the frame once ENQ is acknowledged, EOT once the frame
  // is acknowledged, then one ACK for the terminal's own ENQ and one for its answer.
  const std::string expected = kEnq + kWorkedFrame + signals({kEot, kAck, kAck});
  const std::string wire = terminal.wire(expected.size());
  EXPECT_EQ(with_control_bytes_escaped(wire), with_control_bytes_escaped(expected));

  // The map gives no rate, so 9600 is the driver's default.
  const platform::SerialSettings settings = terminal.ports().last_settings();
  EXPECT_EQ(settings.baudrate, 9600);
  EXPECT_EQ(settings.bytesize, 8);
  EXPECT_EQ(settings.parity, platform::Parity::none);
  EXPECT_EQ(settings.stopbits, platform::StopBits::one);
  EXPECT_FALSE(settings.rtscts);
  EXPECT_FALSE(settings.xonxoff);

  // The list is compared whole, so a further line at info level fails the test. The other lines of
  // the exchange are looked for in the full text below.
  EXPECT_EQ(
      log.at(Log::Level::info),
      (std::vector<std::string>{"Message sent to terminal", "Now expecting answer from Terminal",
                                "Answer received from Terminal"}));
  EXPECT_TRUE(log.at(Log::Level::warning).empty()) << log.text();
  EXPECT_TRUE(log.at(Log::Level::error).empty()) << log.text();
  const std::string text = log.text();
  // The logged message and answer are the text between STX and ETX, without framing bytes and LRC.
  // The answer has 25 characters and starts with the same terminal number 01 as the message.
  for (const char* line :
       {"payment_info_dict = {\"amount\":12.5,\"payment_mode\":\"card\",\"currency_iso\":\"EUR\"}",
        "Signal ENQ sent to terminal", "ACK received from terminal",
        "Real message to send = 0100001250010978          A011B010", "Signal EOT sent to terminal",
        "ENQ received from terminal", "Real answer received = 010000012501978          ",
        "answer_data = {'pos_number': '01'", "EOT received from terminal",
        "Closing serial port for payment terminal"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, HasSubstr("Opening serial port " + terminal.path() +
                              " for payment terminal with baudrate 9600"));

  // The port was closed: the next payment opens it again and works.
  EXPECT_TRUE(terminal.driver().transaction_start(kCardEur));
  // The port is opened once for each payment and not kept between them.
  EXPECT_EQ(terminal.ports().opens(), 2);
}

// One row of the exchange's outcomes.
struct Outcome {
  const char* name;
  test::TerminalBehaviour behaviour;
  std::string payment_info;
  // Retries come on top of the first attempt: 0 means one ENQ, and 2 means up to three.
  int retry_count;
  // What transaction_start returns. It turns true once the terminal has acknowledged the frame and
  // stays true if the answer is then missing, short, damaged or a refusal. Before that
  // acknowledgement every failure in the table gives false.
  bool result;
  std::string wire;                     // everything the point of sale writes
  // Compared as an exact count with the warnings equal to kSamePlayer; other warnings do not
  // count.
  int failed_attempts;                  // handshake attempts without ACK, one warning each
  std::vector<std::string> logged;      // lines that must be in the log
  std::vector<std::string> not_logged;  // texts that must not be
};

void PrintTo(const Outcome& o, std::ostream* out) { *out << o.name; }

// Starts from a terminal that behaves normally and lets the caller change it, so a row names only
// what is different.
test::TerminalBehaviour behaviour(std::function<void(test::TerminalBehaviour&)> change) {
  test::TerminalBehaviour b;
  change(b);
  return b;
}

// spoil works on a correct answer to the worked frame. The amount is at index 4 to 11, the private
// field at 16 to 25, ETX at 26 and the LRC at 27. A change between index 1 and 26 makes the LRC
// wrong unless spoil computes it again.
std::string answer_with(std::function<void(std::string&)> spoil) {
  std::string answer = test::echo_answer(kWorkedFrame);
  spoil(answer);
  return answer;
}

test::TerminalBehaviour answering(std::string answer) {
  // The inner lambda holds its own copy of the answer, since the simulator calls it long after
  // this function has returned. It ignores the frame it is given and sends the same bytes each
  // time.
  return behaviour([answer](auto& b) { b.answer = [answer](std::string_view) { return answer; }; });
}

// These constants tell how far an exchange got: 41 bytes for a complete one, 39 when it ends after
// EOT, and a single ENQ when it stops before a frame is sent.
const std::string kFullWire = kEnq + kWorkedFrame + signals({kEot, kAck, kAck});
const std::string kAfterEot = kEnq + kWorkedFrame + signals({kEot});
// Parentheses are needed here: in braces the 1 would be taken as a character and the text would
// have two bytes.
const std::string kHandshakeOnly(1, kEnq);
const std::string kSamePlayer = "Terminal : SAME PLAYER TRY AGAIN";
const std::string kException = "Exception in serial connection: ";

// One row for each way an exchange can go. An empty behaviour is the normal terminal. Each ENQ
// without ACK costs an EOT and a warning, so two retries on silence write ENQ and EOT three times.
// Amounts are turned into eight characters: 0.125 with two decimals gives 00000012, -1.5 gives
// -0000150, and 1000000 gives 100000000, nine characters and therefore refused.
std::vector<Outcome> outcomes() {
  const auto silent = behaviour([](auto& b) { b.enq_reply = ""; });
  return {
      // The handshake.
      {"silent_terminal",
       silent,
       kCardEur,
       0,
       false,
       signals({kEnq, kEot}),
       1,
       {},
       {"Message sent", kException}},
      {"silent_terminal_with_two_retries",
       silent,
       kCardEur,
       2,
       false,
       signals({kEnq, kEot, kEnq, kEot, kEnq, kEot}),
       3,
       {},
       {"Message sent"}},
      {"answers_the_third_enq",
       behaviour([](auto& b) { b.unanswered_enqs = 2; }),
       kCardEur,
       2,
       true,
       signals({kEnq, kEot, kEnq, kEot}) + kFullWire,
       2,
       {"Answer received"},
       {}},
      {"nak_to_enq",
       behaviour([](auto& b) { b.enq_reply = "\x15"; }),
       kCardEur,
       1,
       false,
       signals({kEnq, kEot, kEnq, kEot}),
       2,
       {},
       {kException}},
      // A byte of 0x80 or above ends the exchange at once: no EOT, no retry.
      {"non_ascii_byte_to_enq",
       behaviour([](auto& b) { b.enq_reply = "\x86"; }),
       kCardEur,
       2,
       false,
       kHandshakeOnly,
       0,
       {kException + "The terminal sent a byte that is not ASCII: 0x86"},
       {}},
      // The frame's acknowledgement.
      {"nak_to_the_frame",
       behaviour([](auto& b) { b.frame_reply = "\x15"; }),
       kCardEur,
       0,
       false,
       kEnq + kWorkedFrame,
       0,
       {"Message sent to terminal"},
       {"Now expecting", kException}},
      {"silence_after_the_frame",
       behaviour([](auto& b) { b.frame_reply = ""; }),
       kCardEur,
       0,
       false,
       kEnq + kWorkedFrame,
       0,
       {"Message sent to terminal"},
       {"Now expecting", kException}},
      // A second ACK to ENQ still waiting on the line is thrown away before
      // the frame goes out: only the terminal's answer to the frame counts.
      {"stray_ack_before_the_frame",
       behaviour([](auto& b) {
         // The first ACK completes the handshake and the second stays in the input. The terminal
         // then says nothing to the frame, so a driver that did not empty its input would take the
         // leftover as the frame's ACK and return true.
         b.enq_reply = std::string(2, kAck);
         b.frame_reply = "";
       }),
       kCardEur,
       0,
       false,
       kEnq + kWorkedFrame,
       0,
       {"Message sent to terminal"},
       {"Now expecting", kException}},
      {"ack_then_silence",
       behaviour([](auto& b) { b.offer_answer = false; }),
       kCardEur,
       0,
       true,
       kAfterEot,
       0,
       {"Now expecting answer from Terminal"},
       {"ENQ received", kException}},
      // The answer phase.
      {"answer_without_closing_eot",
       behaviour([](auto& b) { b.close_answer = false; }),
       kCardEur,
       0,
       true,
       kFullWire,
       0,
       {"Real answer received"},
       {"Answer received from Terminal", kException}},
      {"wrong_lrc_still_acknowledged",
       answering(answer_with([](auto& a) { a[27] ^= 1; })),
       kCardEur,
       0,
       true,
       kFullWire,
       0,
       {"The LRC of the answer from terminal is wrong", "Answer received from Terminal"},
       {"should be STX", "should be ETX"}},
      {"wrong_stx_and_etx",
       answering(answer_with([](auto& a) {
         // STX lies outside the bytes the LRC covers but ETX lies inside, so the LRC is computed
         // again after both changes. Only the two framing errors may then be logged, which is why
         // "LRC" must not appear.
         a[0] = 'X';
         a[26] = 'Y';
         a[27] = test::xor_of(a.substr(1, 26));
       })),
       kCardEur,
       0,
       true,
       kFullWire,
       0,
       {"The first byte of the answer from terminal should be STX",
        "The byte before final of the answer from terminal should be ETX",
        "Answer received from Terminal"},
       {"LRC"}},
      {"answer_fields_differ",
       answering(answer_with([](auto& a) {
         // Both replacements have the length of the text they replace, 8 and 10 characters, so the
         // other fields keep their places and only these two differ.
         a.replace(4, 8, "00009999");
         a.replace(16, 10, "PRIVATE123");
         // With the LRC made right again, the differing fields are the only thing to report, and
         // the answer is acknowledged as usual.
         a[27] = test::xor_of(a.substr(1, 26));
       })),
       kCardEur,
       0,
       true,
       kFullWire,
       0,
       {"Field amount_msg has value '00001250' in data and value '00009999' in answer",
        "Field private has value '          ' in data and value 'PRIVATE123' in answer"},
       {"Field pos_number", "Field currency_numeric"}},
      {"refused_by_the_terminal_is_still_true",
       answering(test::echo_answer(kWorkedFrame, '7')),
       kCardEur,
       0,
       true,
       kFullWire,
       0,
       {"Answer received from Terminal"},
       {"Field"}},
      // A short answer is not acknowledged.
      {"short_answer",
       answering(test::echo_answer(kWorkedFrame).substr(0, 20)),
       kCardEur,
       0,
       true,
       kAfterEot + kAck,
       0,
       {kException + "Answer has a wrong size"},
       {"Real answer received"}},
      {"non_ascii_byte_in_the_answer",
       answering(answer_with([](auto& a) { a[10] = static_cast<char>(0xB0); })),
       kCardEur,
       0,
       true,
       kAfterEot + kAck,
       0,
       {kException + "The terminal sent a byte that is not ASCII: 0xB0"},
       {"Real answer received"}},
      // Bad payment info: found only after the handshake, and nothing more
      // is written.
      {"capitalised_payment_mode",
       {},
       R"({"amount": 12.5, "payment_mode": "Card", "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {"The payment mode 'Card' is not supported"},
       {kException}},
      {"payment_mode_not_text",
       {},
       R"({"amount": 12.5, "payment_mode": 1, "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {"The payment mode '1' is not supported"},
       {}},
      {"unknown_currency",
       {},
       R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "zzz"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {"Currency ZZZ is not recognized"},
       {kException}},
      {"nine_character_amount",
       {},
       R"({"amount": 1000000, "payment_mode": "card", "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "Wrong length for protocol E+",
        "Real message to send = 01100000000010978          A011B010"},
       {"Message sent"}},
      {"missing_amount",
       {},
       R"({"payment_mode": "card", "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "The payment info has no 'amount'"},
       {}},
      {"missing_payment_mode",
       {},
       R"({"amount": 1, "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "The payment info has no 'payment_mode'"},
       {}},
      {"missing_currency",
       {},
       R"({"amount": 1, "payment_mode": "card"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "The payment info has no 'currency_iso'"},
       {}},
      {"amount_as_text",
       {},
       R"({"amount": "12.5", "payment_mode": "card", "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "amount should be a number"},
       {}},
      {"amount_as_boolean",
       {},
       R"({"amount": true, "payment_mode": "card", "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "amount should be a number"},
       {}},
      {"currency_not_text",
       {},
       R"({"amount": 1, "payment_mode": "card", "currency_iso": 978})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "currency_iso should be a text"},
       {}},
      {"decimals_as_text",
       {},
       R"({"amount": 1, "payment_mode": "card", "currency_iso": "EUR", "currency_decimals": "2"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "currency_decimals should be a number"},
       {}},
      {"fractional_decimals",
       {},
       R"({"amount": 1, "payment_mode": "card", "currency_iso": "EUR", "currency_decimals": 2.5})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "currency_decimals should be a whole number"},
       {}},
      {"amount_too_large_to_scale",
       {},
       R"({"amount": 1e308, "payment_mode": "card", "currency_iso": "EUR"})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "The amount cannot be written in minor units"},
       {}},
      // Requests that go through, with the frame they make.
      {"lower_case_currency",
       {},
       R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "eur"})",
       0,
       true,
       kFullWire,
       0,
       {"Answer received from Terminal"},
       {}},
      {"dollars_by_cheque",
       {},
       R"({"amount": 0.125, "payment_mode": "check", "currency_iso": "usd"})",
       0,
       true,
       kEnq + frame_for("00000012", 'C', "840") + signals({kEot, kAck, kAck}),
       0,
       {"Answer received from Terminal"},
       {}},
      {"no_decimals",
       {},
       R"({"amount": 1500, "payment_mode": "card", "currency_iso": "JPY", "currency_decimals": 0})",
       0,
       true,
       kEnq + frame_for("00001500", '1', "392") + signals({kEot, kAck, kAck}),
       0,
       {},
       {}},
      // A negative count of decimals would divide the amount (12.5 with -3
      // is 0): refused after the handshake, nothing of a frame sent.
      {"negative_decimals",
       {},
       R"({"amount": 12.5, "payment_mode": "card", "currency_iso": "EUR", "currency_decimals": -3})",
       0,
       false,
       kHandshakeOnly,
       0,
       {kException + "currency_decimals should not be negative"},
       {"Message sent"}},
      {"negative_amount_and_other_members",
       {},
       R"({"amount": -1.5, "payment_mode": "card", "currency_iso": "EUR", "other": [1, 2]})",
       0,
       true,
       kEnq + frame_for("-0000150", '1', "978") + signals({kEot, kAck, kAck}),
       0,
       {},
       {}},
  };
}

class Outcomes : public ::testing::TestWithParam<Outcome> {};

TEST_P(Outcomes, WireAndLog) {
  const Outcome& o = GetParam();
  // The map holds texts, so the retry count is passed as one. The device name is added by
  // Terminal.
  Terminal terminal(o.behaviour, kQuick,
                    {{std::string(kRetryCountKey), std::to_string(o.retry_count)}});
  RecordingLog& log = terminal.log();
  EXPECT_EQ(terminal.driver().transaction_start(o.payment_info), o.result);
  // The driver has finished by now, and the wait only covers bytes still on their way through the
  // pseudo-terminal. Escaping both sides keeps a failure message readable.
  const std::string wire = terminal.wire(o.wire.size());
  EXPECT_EQ(with_control_bytes_escaped(wire), with_control_bytes_escaped(o.wire));

  const std::string text = log.text();
  for (const auto& line : o.logged) EXPECT_THAT(text, HasSubstr(line));
  for (const auto& absent : o.not_logged) EXPECT_THAT(text, ::testing::Not(HasSubstr(absent)));
  const auto warnings = log.at(Log::Level::warning);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), kSamePlayer), o.failed_attempts);
  // Every row opens the port, so each must also close it, including those that end in an
  // exception.
  EXPECT_THAT(text, HasSubstr("Closing serial port for payment terminal"));
}

INSTANTIATE_TEST_SUITE_P(Table, Outcomes, ::testing::ValuesIn(outcomes()),
                         [](const auto& info) { return std::string(info.param.name); });

// A text that is not a JSON object makes transaction_start throw before the port is opened. An
// object with a missing or wrong member gets as far as the handshake and returns false, as the
// table above shows.
TEST(Transaction, PaymentInfoThatIsNoObjectFailsBeforeAnyPortIsOpened) {
  Terminal terminal;
  RecordingLog& log = terminal.log();
  struct Case {
    std::string text;
    const char* message;  // empty: a JSON parse error
  };
  // The deeply nested rows are valid JSON, so only their depth can refuse them. The first is an
  // array and still gets the depth message, not the one about a dict, so depth is checked before
  // type.
  const Case cases[] = {
      {R"([{"amount": 12.5, "payment_mode": "card", "currency_iso": "EUR"}])",
       "payment_info_dict should be a dict"},
      {R"("card")", "payment_info_dict should be a dict"},
      {"12.5", "payment_info_dict should be a dict"},
      {"null", "payment_info_dict should be a dict"},
      // Refused before parsing: each level would cost memory.
      {std::string(100, '[') + std::string(100, ']'), "payment_info_dict is nested too deep"},
      {R"({"amount": 1, "x": )" + std::string(65, '[') + std::string(65, ']') + "}",
       "payment_info_dict is nested too deep"},
      {"", ""},
      {"{amount: 12.5}", ""},
      {R"({"amount": 12.5)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A message means the driver's own PaymentInfoError with exactly that text, which EXPECT_THROW
    // could not compare. An empty message means that the JSON parser's exception reaches the
    // caller unchanged.
    if (*c.message != '\0') {
      try {
        terminal.driver().transaction_start(c.text);
        // Reached only when nothing was thrown. It records a failure and throws nothing itself, so
        // the catch below does not hide it.
        ADD_FAILURE() << "no failure";
      } catch (const PaymentInfoError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    } else {
      EXPECT_THROW(terminal.driver().transaction_start(c.text), nlohmann::json::parse_error);
    }
  }
  // Checked before the good payment at the end, which opens the port once itself.
  EXPECT_EQ(terminal.ports().opens(), 0);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Opening serial port")));
  // Nothing reached the terminal, and the driver is free for the next one.
  EXPECT_TRUE(terminal.driver().transaction_start(kCardEur));
  EXPECT_EQ(terminal.wire(kFullWire.size()), kFullWire);
}

TEST(Transaction, PortThatDoesNotExistIsFalseAtOnce) {
  test::ListedSerialPorts ports;
  for (const char* name : {"/dev/tillport-no-such-terminal", ""}) {
    SCOPED_TRACE(name);
    RecordingLog log;
    // The empty braces are the real Timing. With the one-second waits of kQuick a needless wait
    // could still end within the 2 s allowed below.
    Driver driver({{std::string(kDeviceNameKey), name}}, Environment{&ports, &log, {}});
    const auto start = Clock::now();
    EXPECT_FALSE(driver.transaction_start(kCardEur));
    // Nothing to wait for: well under the first 3-second wait.
    EXPECT_LT(Clock::now() - start, 2s);
    const auto errors = log.at(Log::Level::error);
    // A single error line, and no closing line either: a port that never opened is not closed.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith(kException));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Closing serial port")));
  }
}

TEST(Transaction, TextsFromTheRequestAndTheTerminalStayOnOneLogLine) {
  Terminal terminal(answering(answer_with([](auto& a) {
    // The replacement has exactly 10 characters, counting CR, LF and ESC as one each, so ETX and
    // LRC stay where they belong.
    a.replace(16, 10, "\r\nFORGED\x1b!");
    a[27] = test::xor_of(a.substr(1, 26));
  })));
  RecordingLog& log = terminal.log();
  // In a raw string the backslash and n reach the JSON parser as an escape, and it is the parser
  // that turns them into a real line break. The same goes for the escape character and CR in the
  // currency below.
  const std::string bad_mode =
      R"({"amount": 1, "payment_mode": "card\nERROR:tillport:forged", "currency_iso": "EUR"})";
  const std::string bad_currency =
      R"({"amount": 1, "payment_mode": "card", "currency_iso": "e\u001bu\r"})";
  // The first two requests stop after the handshake and bring the request's texts into the log.
  // The third goes through and brings in the terminal's private field.
  EXPECT_FALSE(terminal.driver().transaction_start(bad_mode));
  EXPECT_FALSE(terminal.driver().transaction_start(bad_currency));
  EXPECT_TRUE(terminal.driver().transaction_start(kCardEur));
  for (const auto& line : log.all()) {
    for (unsigned char c : line) {
      // Checks every line the log holds, so a control byte in a line not named below is found too.
      // 0x7f is DEL, the one ASCII control byte above 0x20.
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << with_control_bytes_escaped(line);
    }
  }
  const std::string text = log.text();
  // The doubled backslashes stand for one in the log, so a line break shows as a backslash and an
  // n. The currency appears in upper case because the driver converts it before looking it up.
  EXPECT_THAT(text, HasSubstr("The payment mode 'card\\nERROR:tillport:forged' is not supported"));
  EXPECT_THAT(text, HasSubstr("Currency E\\x1BU\\r is not recognized"));
  EXPECT_THAT(text, HasSubstr("value '\\r\\nFORGED\\x1B!' in answer"));
}

TEST(Configuration, MapWithDefaultsAndChecks) {
  test::ListedSerialPorts ports;
  // The constructor and the getters are all this test uses, so it gives no log, and no port is
  // opened.
  const Environment environment{&ports, nullptr, {}};
  Driver defaults({}, environment);
  EXPECT_EQ(defaults.device_name(), "/dev/ttyACM0");
  EXPECT_EQ(defaults.device_rate(), 9600);
  EXPECT_EQ(defaults.retry_count(), 0);

  // The blanks around the 2 show that spaces at either end of a number are accepted.
  Driver set({{std::string(kDeviceNameKey), "/dev/ttyUSB3"},
              {std::string(kDeviceRateKey), "19200"},
              {std::string(kRetryCountKey), " 2 "}},
             environment);
  EXPECT_EQ(set.device_name(), "/dev/ttyUSB3");
  EXPECT_EQ(set.device_rate(), 19200);
  EXPECT_EQ(set.retry_count(), 2);

  struct Bad {
    std::string_view key;
    const char* value;
  };
  // Each row spoils one key and leaves the others at their defaults, so the exception can only
  // come from that value. A rate of 0 is refused although 0 is the default retry count, and
  // 99999999999 is too large for a 32-bit number.
  for (const Bad& bad :
       {Bad{kDeviceRateKey, "fast"}, Bad{kDeviceRateKey, ""}, Bad{kDeviceRateKey, "9600.5"},
        Bad{kDeviceRateKey, "0"}, Bad{kDeviceRateKey, "99999999999"}, Bad{kRetryCountKey, "-1"},
        Bad{kRetryCountKey, "two"}}) {
    SCOPED_TRACE(std::string(bad.key) + "=" + bad.value);
    EXPECT_THROW(Driver({{std::string(bad.key), bad.value}}, environment), DriverConfigError);
  }
}

TEST(Configuration, AutoSearchTakesTheFirstMatchingDescription) {
  struct Case {
    const char* name;
    std::vector<platform::PortInfo> ports;
    const char* found;
  };
  // The search looks at the description, not at the device path, and respects upper and lower
  // case. Ports are tried in list order, so a Desk500 listed first wins over a ttyACM0 listed
  // second. When nothing matches, the device name is empty.
  const std::vector<Case> cases = {
      {"acm_description",
       {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyACM1", "ttyACM1"}, {"/dev/ttyACM2", "ttyACM2"}},
       "/dev/ttyACM1"},
      {"desk500_product_string",
       {{"/dev/ttyUSB0", "FT232R USB UART"}, {"/dev/ttyACM0", "Quillon Desk500 terminal"}},
       "/dev/ttyACM0"},
      {"first_port_wins_over_the_word_order",
       {{"/dev/ttyUSB1", "Desk500"}, {"/dev/ttyACM0", "ttyACM0"}},
       "/dev/ttyUSB1"},
      {"case_sensitive", {{"/dev/ttyUSB0", "desk500"}, {"/dev/ttyS1", "TTYACM"}}, ""},
      {"the_device_name_does_not_count", {{"/dev/ttyACM0", "Telium"}}, ""},
      {"no_ports", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ListedSerialPorts ports(c.ports);
    Driver driver({{std::string(kDeviceNameKey), "auto"}}, Environment{&ports, nullptr, {}});
    EXPECT_EQ(driver.device_name(), c.found);
  }
  // The search happens once: a port that appears later is not taken.
  test::ListedSerialPorts ports;
  Driver driver({{std::string(kDeviceNameKey), "auto"}}, Environment{&ports, nullptr, {}});
  // Changed after the constructor has searched, so the driver keeps its empty name and the payment
  // fails for want of a port.
  ports.set_ports({{"/dev/ttyACM0", "ttyACM0"}});
  EXPECT_EQ(driver.device_name(), "");
  EXPECT_FALSE(driver.transaction_start(kCardEur));
}

TEST(Status, ConnectedWhenTheConfiguredPortIsListed) {
  test::ListedSerialPorts ports({{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "FT232R USB UART"}});
  Driver driver({{std::string(kDeviceNameKey), "/dev/ttyACM0"}}, Environment{&ports, nullptr, {}});
  // Null means that the status has not been asked for yet. get_status sets the value: false while
  // disconnected, "telium_image" while connected.
  EXPECT_EQ(driver.vendor_product(), nullptr);

  // The messages are a heading followed by the descriptions of the listed ports, not their paths.
  EXPECT_EQ(
      driver.get_status(),
      (device::DriverStatus{"disconnected", {"Available device:", "ttyS0", "FT232R USB UART"}}));
  EXPECT_EQ(driver.vendor_product(), false);

  // The description is now a different text and the status is still connected, so the path alone
  // decides.
  ports.set_ports({{"/dev/ttyACM0", "Desk/5000"}, {"/dev/ttyS0", "ttyS0"}});
  EXPECT_EQ(driver.get_status(), (device::DriverStatus{"connected", {}}));
  EXPECT_EQ(driver.vendor_product(), "telium_image");

  // With no ports at all the heading stays and nothing follows it. vendor_product goes back to
  // false, so it follows the latest status and does not remember an earlier connection.
  ports.set_ports({});
  EXPECT_EQ(driver.get_status(), (device::DriverStatus{"disconnected", {"Available device:"}}));
  EXPECT_EQ(driver.vendor_product(), false);
  // The status is worked out from the list of ports, so asking for it never opens one.
  EXPECT_EQ(ports.opens(), 0);
}

// A terminal configured through a stable link to its port (as udev's
// /dev/serial/by-id/ names are) is the listed port the link leads to, as
// for the customer display.
TEST(Status, LinkToAListedPortIsConnected) {
  test::Pty pty;
  test::DeviceLink link("usb-Telium_terminal-if00");
  link.point_to(pty.slave_path());
  test::ListedSerialPorts ports({{"/dev/ttyS0", "ttyS0"}, {pty.slave_path(), "ttyACM0"}});
  Driver driver({{std::string(kDeviceNameKey), link.path()}}, Environment{&ports, nullptr, {}});
  EXPECT_EQ(driver.get_status(), (device::DriverStatus{"connected", {}}));
  EXPECT_EQ(driver.vendor_product(), "telium_image");
  // Only the link goes; the port itself is still listed. The status changes nevertheless, so the
  // link is followed at each call and not once in the constructor.
  link.remove();
  EXPECT_EQ(driver.get_status(),
            (device::DriverStatus{"disconnected", {"Available device:", "ttyS0", "ttyACM0"}}));
}

// The protocol's own waits, with the real timing. The scenarios are
// independent, so they run side by side and the test lasts as long as the
// longest of them.
TEST(Timing, RealWaitsOfTheProtocol) {
  struct Scenario {
    const char* name;
    test::TerminalBehaviour behaviour;
    bool result;
    // Set 100 ms under the nominal time: 3 s for the ACK plus the pause of 1 s gives 4000, written
    // as 3900.
    std::chrono::milliseconds at_least;  // from the start of the payment
    std::chrono::milliseconds at_most;   // generous: shared, sanitised machines
    // Results, filled in by the scenario's own thread. Each thread writes to its own element and
    // the vector does not grow meanwhile, so no lock is needed.
    bool outcome = false;
    Clock::duration took{};
  };
  std::vector<Scenario> scenarios = {
      // 3 s for ACK, then EOT and a 1-second pause.
      {"silent_terminal", behaviour([](auto& b) { b.enq_reply = ""; }), false, 3900ms, 9000ms},
      // 3 s for the frame's ACK, no EOT.
      {"silence_after_the_frame", behaviour([](auto& b) { b.frame_reply = ""; }), false, 2900ms,
       8000ms},
      // EOT, then 3 s for an ENQ that does not come.
      {"ack_then_silence", behaviour([](auto& b) { b.offer_answer = false; }), true, 2900ms,
       8000ms},
      // 3 s for the closing EOT.
      {"answer_without_closing_eot", behaviour([](auto& b) { b.close_answer = false; }), true,
       2900ms, 8000ms},
  };
  std::vector<std::unique_ptr<Terminal>> terminals;
  for (auto& s : scenarios) {
    // Empty braces select the real Timing instead of kQuick. The terminals are all set up before a
    // clock starts, so the setup is not measured.
    terminals.push_back(std::make_unique<Terminal>(s.behaviour, Timing{}));
  }
  {
    // The threads live in a block of their own. A jthread joins when it is destroyed, so at the
    // closing brace all the payments are over and the results may be read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      // i is copied, because the loop goes on changing it while the threads run. The vectors are
      // shared by reference.
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        scenarios[i].outcome = terminals[i]->driver().transaction_start(kCardEur);
        scenarios[i].took = Clock::now() - start;
      });
    }
  }
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.outcome, s.result);
    EXPECT_GE(s.took, s.at_least);
    EXPECT_LE(s.took, s.at_most);
  }
  // The silent terminal got exactly one ENQ, and EOT after its wait.
  const auto arrivals = terminals[0]->simulator().arrivals();
  // Index 0 is the silent terminal, so it has to stay the first scenario. The sizes are asserted
  // because the next lines index into the list.
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0].byte, kEnq);
  EXPECT_EQ(arrivals[1].byte, kEot);
  EXPECT_GE(arrivals[1].at - arrivals[0].at, 2900ms);
}

TEST(Timing, PauseOfOneSecondBetweenHandshakeAttempts) {
  // Quick waits for the bytes, the real pause.
  Terminal terminal(behaviour([](auto& b) { b.unanswered_enqs = 1; }),
                    Timing{200ms, 1000ms, 1000ms}, {{std::string(kRetryCountKey), "1"}});
  EXPECT_TRUE(terminal.driver().transaction_start(kCardEur));
  // Waits for 43 bytes: ENQ and EOT of the failed first attempt, then the 41 of a complete
  // exchange.
  terminal.wire(2 + kFullWire.size());
  const auto arrivals = terminal.simulator().arrivals();
  ASSERT_GE(arrivals.size(), 3u);
  EXPECT_EQ(std::string({arrivals[0].byte, arrivals[1].byte, arrivals[2].byte}),
            signals({kEnq, kEot, kEnq}));
  // Measured from the first EOT to the second ENQ. The wait for the ACK lies before that EOT and
  // does not count, which leaves the pause of 1000 ms, with 50 ms allowed for inexact clocks.
  EXPECT_GE(arrivals[2].at - arrivals[1].at, 950ms);
  EXPECT_LE(arrivals[2].at - arrivals[1].at, 4000ms);
}

TEST(OnePaymentAtATime, TwoStartedTogetherMakeOneExchange) {
  // The terminal keeps the winner busy: no ENQ after EOT costs it a wait.
  Terminal terminal(behaviour([](auto& b) { b.offer_answer = false; }));
  RecordingLog& log = terminal.log();
  bool results[2] = {};
  Clock::time_point ended[2];
  {
    // The latch holds each thread until both have arrived, so that the two calls start as close
    // together as possible.
    std::latch go(2);
    std::vector<std::jthread> payments;
    for (int i = 0; i < 2; ++i) {
      payments.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = terminal.driver().transaction_start(kCardEur);
        ended[i] = Clock::now();
      });
    }
  }
  EXPECT_NE(results[0], results[1]) << "exactly one payment goes through";
  // Either thread may win, so the checks below work out which did and assume no order.
  const int winner = results[0] ? 0 : 1;
  // The refused one did not wait for the other's exchange.
  EXPECT_LT(ended[1 - winner], ended[winner]);
  EXPECT_EQ(terminal.simulator().received(), kAfterEot) << "one exchange on the wire";
  EXPECT_EQ(terminal.ports().opens(), 1);
  const auto warnings = log.at(Log::Level::warning);
  // One refusal, one warning: the missing ENQ of the winning payment adds none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("already in progress"));

  // The slot is free again afterwards.
  EXPECT_TRUE(terminal.driver().transaction_start(kCardEur));
  EXPECT_EQ(terminal.ports().opens(), 2);
}

// A terminal in memory that answers each signal at once from a script,
// for the paths a pseudo-terminal cannot take: a write that fails after
// the terminal's ACK, and what runs while the port is being closed.
class ScriptedPorts final : public platform::SerialPorts {
 public:
  struct Script {
    bool fail_eot = false;                // the EOT write fails
    std::function<void()> on_close = {};  // runs inside the port's close()
  };
  explicit ScriptedPorts(Script script) : script_(std::move(script)) {}

  std::unique_ptr<platform::SerialPort> open(const platform::SerialSettings&) override {
    // Every open is counted and gets a new port with empty input. The settings are ignored, so any
    // device name will do.
    ++opens_;
    return std::make_unique<Port>(*this);
  }
  // Nothing is listed, which does not keep a payment from opening the port: the driver opens its
  // configured name without looking for it in the list.
  std::vector<platform::PortInfo> list() override { return {}; }

  int opens() const { return opens_; }
  const std::string& written() const { return written_; }

 private:
  class Port final : public platform::SerialPort {
   public:
    explicit Port(ScriptedPorts& owner) : owner_(owner) {}
    // Hands out at most n bytes of what is waiting and removes them. With nothing waiting it
    // returns an empty text at once, as if the time had run out, so the tests do not wait.
    std::string read(std::size_t n, std::chrono::milliseconds) override {
      const std::string got = input_.substr(0, n);
      input_.erase(0, got.size());
      return got;
    }
    void write(std::string_view bytes) override {
      // Only a write of the single byte EOT fails. The exception leaves before the byte is
      // recorded, so written() does not show it.
      if (bytes == std::string(1, kEot) && owner_.script_.fail_eot) {
        throw platform::SerialError("write failed: device gone");
      }
      owner_.written_ += bytes;
      // ACK to ENQ and to the frame; silence after EOT.
      if (bytes == std::string(1, kEnq) || bytes.size() == kWorkedFrame.size()) input_ += kAck;
    }
    void flush_input() override { input_.clear(); }
    bool is_open() const override { return open_; }
    void close() noexcept override {
      // A second close does nothing, so on_close runs once for each port. open_ is cleared before
      // the callback, so a close from inside it would return here too.
      if (!open_) return;
      open_ = false;
      if (owner_.script_.on_close) owner_.script_.on_close();
    }

   private:
    ScriptedPorts& owner_;
    std::string input_;
    bool open_ = true;
  };

  Script script_;
  int opens_ = 0;
  std::string written_;
};

// ENQ and the frame are both acknowledged, then writing EOT throws. By that time the terminal has
// accepted the payment, so the error is logged once and the result remains true.
TEST(Transaction, AcknowledgedPaymentStaysTrueWhenTheEotWriteFails) {
  ScriptedPorts ports({.fail_eot = true});
  RecordingLog log;
  Driver driver({}, Environment{&ports, &log, kQuick});
  EXPECT_TRUE(driver.transaction_start(kCardEur));
  EXPECT_EQ(ports.written(), kEnq + kWorkedFrame);
  EXPECT_THAT(log.at(Log::Level::error),
              ::testing::ElementsAre(kException + "write failed: device gone"));
}

TEST(OnePaymentAtATime, SlotIsFreeOnlyOnceThePortIsClosed) {
  // The callback needs the driver, and the driver needs the ports that hold the callback. The
  // pointer breaks the circle: it is set once the driver exists, before the first payment can
  // close a port.
  Driver* driver = nullptr;
  // Optional, so that a callback that never ran can be told from a payment that was refused.
  std::optional<bool> while_closing;
  bool asked = false;
  ScriptedPorts ports({.on_close = [&] {
    // If the inner payment did go through, closing its port would call this again. The flag ends
    // that after one round and leaves the checks below to report it.
    if (asked) return;
    asked = true;
    // Runs on the same thread as the payment that is closing its port. The driver therefore has to
    // refuse it at once; waiting for the slot would hang here forever.
    while_closing = driver->transaction_start(kCardEur);
  }});
  RecordingLog log;
  Driver terminal({}, Environment{&ports, &log, kQuick});
  driver = &terminal;
  EXPECT_TRUE(terminal.transaction_start(kCardEur));
  // The payment asked for while the first one's port was being closed was
  // refused: the device was still held.
  ASSERT_TRUE(while_closing.has_value());
  EXPECT_FALSE(*while_closing);
  EXPECT_EQ(ports.opens(), 1);
  EXPECT_THAT(log.at(Log::Level::warning),
              ::testing::ElementsAre(HasSubstr("already in progress")));
}

TEST(OnePaymentAtATime, StatusDuringAPayment) {
  Terminal terminal(behaviour([](auto& b) { b.offer_answer = false; }));
  // Declared after terminal, so its destructor joins the payment before the terminal is destroyed,
  // also when an ASSERT leaves the test early.
  std::jthread payment([&] { EXPECT_TRUE(terminal.driver().transaction_start(kCardEur)); });
  // The 39th byte is the EOT. From then on the driver waits up to a second for an ENQ that never
  // comes, and the status is asked for within that time.
  ASSERT_TRUE(terminal.simulator().wait_until(
      [](std::string_view got) { return got.size() >= kAfterEot.size(); }, 5s));
  // While the payment waits for the terminal's ENQ.
  EXPECT_EQ(terminal.driver().get_status(), (device::DriverStatus{"connected", {}}));
  EXPECT_EQ(terminal.driver().vendor_product(), "telium_image");
}

}  // namespace
}  // namespace tillport::payment_terminal
