// The shared basics: the UTF-8 decoder, comma lists and trimming, the
// wildcard patterns, the causes kept by errors and outside text in logs.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/log_text.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/wildcard.h"

namespace tillport {
namespace {

// --- UTF-8 -------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t code_point;
  std::size_t length;
  bool valid;
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, TakesWellFormedSequencesAndStrayBytesAlone) {
  const auto& c = GetParam();
  const utf8::Decoded step = utf8::decode(c.bytes);
  EXPECT_EQ(step.code_point, c.code_point);
  EXPECT_EQ(step.length, c.length);
  EXPECT_EQ(step.valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decode,
    ::testing::Values(DecodeCase{"Ascii", "A", U'A', 1, true},
                      DecodeCase{"TwoBytes", "\xc3\xa9x", U'\u00e9', 2, true},
                      DecodeCase{"ThreeBytes", "\xe2\x82\xac", U'\u20ac', 3, true},
                      DecodeCase{"FourBytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4, true},
                      DecodeCase{"Nul", std::string(1, '\0'), 0, 1, true},
                      DecodeCase{"LoneContinuation", "\x80", 0x80, 1, false},
                      DecodeCase{"Truncated", "\xe2\x82", 0xe2, 1, false},
                      DecodeCase{"BadContinuation", "\xc3(", 0xc3, 1, false},
                      DecodeCase{"Overlong", "\xc0\xaf", 0xc0, 1, false},
                      DecodeCase{"OverlongThree", "\xe0\x80\xaf", 0xe0, 1, false},
                      DecodeCase{"Surrogate", "\xed\xa0\x80", 0xed, 1, false},
                      DecodeCase{"BeyondUnicode", "\xf4\x90\x80\x80", 0xf4, 1, false},
                      DecodeCase{"NeverALead", "\xff", 0xff, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- comma lists and trimming --------------------------------------------

// The plugin list and the printer patterns rely on this: a blank after a
// comma stays, so "a, b" names " b".
TEST(Text, SplitAtCommasKeepsEveryPieceAsItStands) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::split_at_commas(""), V{""});
  EXPECT_EQ(text::split_at_commas("a"), V{"a"});
  EXPECT_EQ(text::split_at_commas("a,b"), (V{"a", "b"}));
  EXPECT_EQ(text::split_at_commas("a, b"), (V{"a", " b"}));
  EXPECT_EQ(text::split_at_commas("a,,b,"), (V{"a", "", "b", ""}));
}

TEST(Text, TrimTakesOnlyTheGivenBlanks) {
  EXPECT_EQ(text::trim(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim("\r x \r", " \t"), "\r x \r");
  EXPECT_EQ(text::lower_ascii("AbC \xc3\x89"), "abc \xc3\x89");
}

// --- wildcards ---------------------------------------------------------

struct WildcardCase {
  const char* pattern;
  const char* name;
  bool matches;
};

class WildcardMatch : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(WildcardMatch, AsTheShellMatchesWithoutCase) {
  const auto& c = GetParam();
  EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches)
      << "'" << c.pattern << "' against '" << c.name << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WildcardMatch,
    ::testing::Values(
        WildcardCase{"EPSON*", "EPSON TM-T20", true},
        WildcardCase{"epson*", "EPSON TM-T20", true},  // names compare without case
        WildcardCase{"EPSON*", "epson tm-t20", true}, WildcardCase{"*T20", "EPSON TM-T20", true},
        WildcardCase{"*T20", "EPSON TM-T20II", false},  // the whole name must match
        WildcardCase{"EPSON", "EPSON TM-T20", false},
        WildcardCase{"EPSON TM-T??", "EPSON TM-T20", true},
        WildcardCase{"EPSON TM-T?", "EPSON TM-T20", false}, WildcardCase{"?", "", false},
        WildcardCase{"[EO]*", "Office", true}, WildcardCase{"[eo]*", "Office", true},
        WildcardCase{"[!E]*", "EPSON", false}, WildcardCase{"[!E]*", "Office", true},
        WildcardCase{"T[0-9]0", "T20", true}, WildcardCase{"T[0-9]0", "TX0", false},
        WildcardCase{"[A-C]x", "bx", true},
        WildcardCase{"[a-]", "-", true},  // a dash before ']' is itself
        WildcardCase{"[]]", "]", true},   // so is a ']' right after '['
        WildcardCase{"[!]]", "a", true}, WildcardCase{"[!]]", "]", false},
        WildcardCase{"[", "[", true},  // an unclosed '[' is an ordinary character
        WildcardCase{"a[b", "a[b", true}, WildcardCase{"\\*", "\\x", true},  // no escape character
        WildcardCase{"", "", true}, WildcardCase{"", "x", false}, WildcardCase{"*", "", true},
        WildcardCase{"**a", "bba", true}, WildcardCase{"a*b*c", "axxbyyc", true},
        WildcardCase{"a*b*c", "axxcyyb", false}, WildcardCase{"*a?c*", "xxabcabd", true},
        WildcardCase{"*ab", "aab", true},  // the star must give back what it took
        WildcardCase{"*a*b", "abab", true},
        WildcardCase{" EPSON*", "EPSON TM", false},  // a blank after a comma stays
        WildcardCase{" EPSON*", " EPSON TM", true},
        WildcardCase{"Caisse \xc3\x89*",
                     "caisse \xc3\xa9"
                     "cole",
                     true},                         // É and é
        WildcardCase{"caf?", "caf\xc3\xa9", true},  // one character, two bytes
        WildcardCase{"caf??", "caf\xc3\xa9", false},
        // Many stars against a long name: every split cannot be tried.
        WildcardCase{"*a*a*a*a*a*a*a*a*a*a*a*a*b",
                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        WildcardCase{"*a*a*a*a*a*a*a*a*a*a*a*a*b",
                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true}),
    [](const auto& info) {
      std::string name =
          std::to_string(info.index) + "_" + info.param.pattern + "_on_" + info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// --- causes ----------------------------------------------------------------

class LowError : public Error {
 public:
  LowError(const std::string& what, int code) : Error(what), code(code) {}
  int code;
};

class HighError : public Error {
 public:
  using Error::Error;
};

TEST(ErrorCause, AWrappedFailureKeepsItsTypeAndShowsInTheTrace) {
  try {
    try {
      throw LowError("access denied", 13);
    } catch (const std::exception& e) {
      std::throw_with_nested(HighError(e.what()));
    }
  } catch (const HighError& e) {
    const LowError* low = cause_of<LowError>(e);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->code, 13);
    EXPECT_EQ(cause_of<HighError>(e), &e);
    const std::string trace = describe_trace(e);
    EXPECT_NE(trace.find("HighError: access denied"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Caused by: tillport::(anonymous namespace)::LowError: access denied"),
              std::string::npos)
        << trace;
    return;
  }
  FAIL() << "nothing was thrown";
}

TEST(ErrorCause, AFailureWithoutCauseHasNone) {
  const std::runtime_error plain("plain");
  EXPECT_EQ(direct_cause(plain), nullptr);
  EXPECT_EQ(cause_of<Error>(plain), nullptr);
}

TEST(Base64, EncodeGivesTheStandardTextThatDecodeReadsBack) {
  // RFC 4648's vectors: every length of the last group.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(base64::encode(bytes), text) << bytes;
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = every_byte.substr(cut);
    const std::string text = base64::encode(bytes);
    EXPECT_TRUE(base64::is_base64(text));
    EXPECT_EQ(base64::decode(text), bytes);
  }
}

TEST(Base64, IsBase64TellsDataFromWhatDecodeWouldSkip) {
  struct Case {
    const char* text;
    bool base64;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"QUJD", true},
           {"QUI=", true},
           {"QQ==", true},
           {"QUJD\r\nREVG\n", true},  // wrapped lines, as mail and some clients send
           {"QUJ", false},            // a group cut short
           {"Q===", false},
           {"QQ=A", false},            // data after the padding
           {"hello world!", false},    // decode() would skip the blank and the "!"
           {"QUJD-_", false},          // the URL alphabet is another one
           {"\x1b@\x1dV\x41", false},  // printer bytes sent as they are
       }) {
    EXPECT_EQ(base64::is_base64(c.text), c.base64) << c.text;
  }
}

// --- Outside text in log lines -------------------------------------------

TEST(LoggableText, NoOutsideTextBreaksOrForgesALine) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Paper out", "Paper out"},
      {"a line feed", "x\nERROR:tillport:forged", "x\\nERROR:tillport:forged"},
      {"CR LF", "x\r\nERROR:tillport:forged", "x\\r\\nERROR:tillport:forged"},
      {"a tab", "a\tb", "a\\tb"},
      {"NUL and ESC", std::string("a\0b\x1b[31m", 8), "a\\x00b\\x1B[31m"},
      {"DEL", "\x7f", "\\x7F"},
      {"a backslash stays", "a\\b", "a\\b"},
      {"NEL, a C1 control",
       "a\xc2\x85"
       "b",
       "a\\xC2\\x85b"},
      {"the line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u{2028}b"},
      {"the paragraph separator",
       "a\xe2\x80\xa9"
       "b",
       "a\\u{2029}b"},
      {"a right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "a\\u{202E}b"},
      {"a bidirectional isolate", "\xe2\x81\xa6", "\\u{2066}"},
      {"letters and signs stay", "caf\xc3\xa9 \xe2\x82\xac 5", "caf\xc3\xa9 \xe2\x82\xac 5"},
      {"no-break space stays", "\xc2\xa0", "\xc2\xa0"},
      {"a stray byte",
       "a\xff"
       "b",
       "a\\xFFb"},
      {"a truncated sequence", "a\xe2\x82", "a\\xE2\\x82"},
      {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::loggable(c.in), c.out) << c.what;
    EXPECT_EQ(text::loggable(c.out), c.out) << c.what << ": made loggable again";
  }
}

TEST(LoggableText, LongTextIsCutAtAWholeCharacter) {
  EXPECT_EQ(text::loggable(std::string(text::kLogTextLimit, 'x')),
            std::string(text::kLogTextLimit, 'x'));
  const std::string big(20u << 20, '\n');  // 20 MiB of line feeds
  const std::string shown = text::loggable(big);
  EXPECT_LE(shown.size(), 4 * text::kLogTextLimit + 32);
  EXPECT_TRUE(shown.ends_with("... (20971520 bytes)")) << shown.substr(shown.size() - 40);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  // "é" is two bytes: the cut does not split it.
  EXPECT_EQ(text::loggable("ab\xc3\xa9"
                           "cd",
                           3),
            "ab... (6 bytes)");
  EXPECT_EQ(text::loggable("ab\xc3\xa9"
                           "cd",
                           4),
            "ab\xc3\xa9... (6 bytes)");
  EXPECT_EQ(text::loggable("abc", 0), "... (3 bytes)");
}

}  // namespace
}  // namespace tillport
