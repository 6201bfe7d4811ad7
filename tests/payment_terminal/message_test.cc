// Protocol E+ as bytes: the amount rule, the message and its frame, the
// answer's checks and fields, the currency table and the log-safe text.
#include "payment_terminal/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "payment_terminal/currency.h"
#include "support/terminal_simulator.h"

namespace tillport::payment_terminal {
namespace {

struct AmountCase {
  const char* name;
  double amount;
  double decimals;
  const char* expected;
};

void PrintTo(const AmountCase& c, std::ostream* out) { *out << c.name; }

class AmountRule : public ::testing::TestWithParam<AmountCase> {};

TEST_P(AmountRule, MinorUnitsRoundHalfToEvenFromTheExactProduct) {
  const AmountCase& c = GetParam();
  EXPECT_EQ(amount_msg(c.amount, decimals_factor(c.decimals)), c.expected)
      << "amount " << c.amount << " with " << c.decimals << " decimals";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmountRule,
    ::testing::Values(
        AmountCase{"twelve_fifty", 12.5, 2, "00001250"},
        // Exact halves in the double product go to the even neighbour.
        AmountCase{"half_to_even_down", 0.125, 2, "00000012"},
        AmountCase{"half_to_even_up", 0.375, 2, "00000038"},
        AmountCase{"product_rounds_to_exact_half_even_up", 2.675, 2, "00000268"},
        AmountCase{"product_rounds_to_exact_half_even_down", 1234.565, 2, "00123456"},
        AmountCase{"three_decimals_half", 1.0005, 3, "00001000"},
        // The product's double lies just below or just above the half.
        AmountCase{"just_below_half", 1.005, 2, "00000100"},
        AmountCase{"just_below_half_again", 0.145, 2, "00000014"},
        AmountCase{"just_above_half", 8.675, 2, "00000868"},
        AmountCase{"one_ulp_below_an_exact_half", std::nextafter(0.125, 0.0), 2, "00000012"},
        AmountCase{"one_ulp_above_an_exact_half", std::nextafter(0.125, 1.0), 2, "00000013"},
        AmountCase{"product_just_below_whole", 19.99, 2, "00001999"},
        AmountCase{"no_decimals", 1500, 0, "00001500"},
        AmountCase{"no_decimals_half_even_down", 2.5, 0, "00000002"},
        AmountCase{"no_decimals_half_even_up", 1.5, 0, "00000002"},
        AmountCase{"zero", 0, 2, "00000000"},
        AmountCase{"negative_keeps_sign_in_front", -1.5, 2, "-0000150"},
        AmountCase{"negative_half_to_even", -0.025, 2, "-0000002"},
        AmountCase{"negative_rounding_to_zero_has_no_sign", -0.001, 2, "00000000"},
        AmountCase{"largest_that_fits", 999999.99, 2, "99999999"},
        AmountCase{"largest_negative_that_fits", -99999.99, 2, "-9999999"},
        // Too long: not cut, so that the length check refuses it.
        AmountCase{"nine_characters", 1000000, 2, "100000000"},
        AmountCase{"beyond_a_32_bit_integer", 21474836.47, 2, "2147483647"},
        AmountCase{"beyond_a_64_bit_integer", 1e20, 2, "10000000000000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AmountRule, ANonFiniteProductIsRefused) {
  for (double amount : {std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(amount_msg(amount, 100.0), AmountError) << amount;
  }
  EXPECT_THROW(amount_msg(0.0, decimals_factor(400)), AmountError);  // 0 x infinity
}

TEST(EplusMessage, WorkedFrameByteForByte) {
  RequestRecord record;
  record.payment_mode = "1";
  record.currency_numeric = "978";
  record.amount_msg = "00001250";
  const std::string message = eplus_message(record);
  EXPECT_EQ(message, "0100001250010978          A011B010");
  EXPECT_EQ(message.size(), kMessageLength);
  const std::string frame = eplus_frame(message);
  EXPECT_EQ(frame.size(), kFrameLength);
  EXPECT_TRUE(frame == test::kWorkedFrame) << "frame differs from the worked example";
}

TEST(EplusMessage, MembersGoInWireOrderNotRecordOrder) {
  RequestRecord record{"PP", "F", "T", "M", "CCC", "rrrrrrrrrr", "DDDD", "AAAA", "mmmmmmmm"};
  EXPECT_EQ(eplus_message(record), "PPmmmmmmmmFMTCCCrrrrrrrrrrDDDDAAAA");
}

TEST(Lrc, XorOfEveryByteAfterStxIncludingEtx) {
  EXPECT_EQ(generate_lrc(""), '\0');
  EXPECT_EQ(generate_lrc("A"), 'A');
  EXPECT_EQ(generate_lrc("AA"), '\0');
  EXPECT_EQ(generate_lrc("\x7f\x01"), '\x7e');
  const std::string frame = eplus_frame("0100000012010978          A011B010");
  EXPECT_EQ(frame.front(), '\x02');
  EXPECT_EQ(frame[35], '\x03');
  // Including STX in the LRC would flip its low bits: the frame's last byte
  // must be the XOR over message and ETX alone.
  EXPECT_EQ(frame.back(), test::xor_of(frame.substr(1, 35)));
  EXPECT_NE(frame.back(), test::xor_of(frame.substr(0, 36)));
}

std::string sound_answer() { return test::echo_answer(test::kWorkedFrame, '7'); }

TEST(TerminalAnswer, ParsedFromThePayloadOffsets) {
  const std::string answer = sound_answer();
  ASSERT_EQ(answer.size(), kAnswerLength);
  const std::string_view payload = answer_payload(answer);
  EXPECT_EQ(payload, "017000012501978          ");
  const AnswerRecord record = parse_terminal_answer(payload);
  EXPECT_EQ(record, (AnswerRecord{"01", "7", "00001250", "1", "978", "          "}));
  EXPECT_TRUE(answer_faults(answer).empty());
}

TEST(TerminalAnswer, ChecksReportEachFaultInOrder) {
  const std::string stx = "The first byte of the answer from terminal should be STX";
  const std::string etx = "The byte before final of the answer from terminal should be ETX";
  const std::string lrc = "The LRC of the answer from terminal is wrong";
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"lrc", [](std::string& a) { a[27] ^= 0x20; }, {lrc}},
      // STX is outside the LRC: a wrong first byte alone leaves the LRC right.
      {"stx", [](std::string& a) { a[0] = '\x01'; }, {stx}},
      // ETX is inside the LRC.
      {"etx", [](std::string& a) { a[26] = '\x04'; }, {etx, lrc}},
      {"etx_with_lrc_mended",
       [](std::string& a) {
         a[26] = '\x04';
         a[27] = test::xor_of(a.substr(1, 26));
       },
       {etx}},
      {"payload_byte", [](std::string& a) { a[5] = 'X'; }, {lrc}},
      {"everything", [](std::string& a) { a.assign(28, 'z'); }, {stx, etx, lrc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = sound_answer();
    c.spoil(answer);
    EXPECT_EQ(answer_faults(answer), c.faults);
    EXPECT_NO_THROW(parse_terminal_answer(answer_payload(answer)));
  }
}

TEST(TerminalAnswer, AnyOtherSizeIsRefused) {
  for (std::size_t size : {0, 1, 27, 29, 56}) {
    const std::string answer(size, '0');
    EXPECT_THROW(answer_faults(answer), AnswerSizeError) << size;
    EXPECT_THROW(answer_payload(answer), AnswerSizeError) << size;
  }
  EXPECT_THROW(parse_terminal_answer(std::string(24, '0')), AnswerSizeError);
  EXPECT_THROW(parse_terminal_answer(std::string(26, '0')), AnswerSizeError);
  EXPECT_STREQ(AnswerSizeError().what(), "Answer has a wrong size");
}

TEST(TerminalAnswer, ComparedFieldsAndOnlyThose) {
  RequestRecord sent;
  sent.payment_mode = "1";
  sent.currency_numeric = "978";
  sent.amount_msg = "00001250";
  const AnswerRecord same{"01", "0", "00001250", "1", "978", "          "};
  EXPECT_TRUE(differing_fields(sent, same).empty());

  // Result and payment mode are not examined.
  AnswerRecord other_result = same;
  other_result.transaction_result = "7";
  other_result.payment_mode = "C";
  EXPECT_TRUE(differing_fields(sent, other_result).empty());

  const AnswerRecord all{"02", "0", "00009999", "1", "840", "PRIVATE123"};
  const std::vector<FieldDifference> expected = {
      {"pos_number", "01", "02"},
      {"amount_msg", "00001250", "00009999"},
      {"currency_numeric", "978", "840"},
      {"private", "          ", "PRIVATE123"},
  };
  EXPECT_EQ(differing_fields(sent, all), expected);
}

TEST(Currency, NumericCodesFromTheIsoTable) {
  struct Case {
    const char* code;
    std::optional<std::string> numeric;
  };
  const Case cases[] = {
      {"EUR", "978"},         {"USD", "840"},        {"CHF", "756"},
      {"JPY", "392"},         {"ALL", "008"},  // zero-filled on the left
      {"AED", "784"},                          // first of the table
      {"ZWL", "932"},                          // last of the table
      {"XXX", "999"},                          // "no currency" is a code of its own
      {"eur", std::nullopt},  {"ZZZ", std::nullopt}, {"", std::nullopt},
      {"EURO", std::nullopt}, {"EU", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(iso4217_numeric(c.code), c.numeric) << c.code;
}

TEST(Printable, ControlBytesCannotBreakALogLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"card", "card"},
      {"car\nd", "car\\nd"},
      {"a\r\nERROR:tillport:forged", "a\\r\\nERROR:tillport:forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"\x7f", "\\x7F"},
      {"\xc2\x85next line", "\\xC2\\x85next line"},              // U+0085 in UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // letters and signs stay
      {"\xc2\xa0", "\xc2\xa0"},                                  // U+00A0 is no control
      {"\xc2", "\\xC2"},                 // no UTF-8: shown as the byte it is
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tillport::payment_terminal
