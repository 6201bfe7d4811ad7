#include "escpos/code_pages.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "escpos/byte_strings.h"
#include "escpos/escpos_printer.h"
#include "escpos/profile.h"

namespace tillport::escpos {
namespace {

using testing::bytes;

const std::string kSelect437 = bytes({0x1b, 0x74, 0});
const std::string kSelect850 = bytes({0x1b, 0x74, 2});
const std::string kSelect1252 = bytes({0x1b, 0x74, 16});
const std::string kSelect866 = bytes({0x1b, 0x74, 17});
const std::string kSelect852 = bytes({0x1b, 0x74, 18});
const std::string kSelect858 = bytes({0x1b, 0x74, 19});

struct TextCase {
  const char* name;
  std::string utf8;
  std::string expected;
};

// Each case starts from a fresh job with the default profile's pages.
TEST(TextEncoder, ConvertsToThePrintersPages) {
  const TextCase cases[] = {
      {"ASCII is identity", "Total: 12.50 EUR\tx\n", "Total: 12.50 EUR\tx\n"},
      {"ASCII control bytes pass", std::string("a\x1b\x7f\0b", 5), std::string("a\x1b\x7f\0b", 5)},
      {"e acute in CP437", "Caf\xc3\xa9", "Caf" + kSelect437 + "\x82"},
      {"O slash first found in CP850", "\xc3\x98", kSelect850 + "\x9d"},
      {"euro switches to CP858", "12 \xe2\x82\xac", "12 " + kSelect858 + "\xd5"},
      {"CP858 kept while it has the text", "\xe2\x82\xac \xc3\xa9 \xc3\x98",
       kSelect858 + "\xd5 \x82 \x9d"},
      {"switches only when the page lacks a character", "\xc3\xa9\xe2\x82\xac\xc3\xa9\xe2\x94\x80",
       kSelect437 + "\x82" + kSelect858 + "\xd5\x82\xc4"},
      {"Cyrillic in CP866", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       kSelect866 + "\x8f\xe0\xa8\xa2\xa5\xe2"},
      {"Polish l stroke in CP852", "\xc5\x82", kSelect852 + "\x88"},
      {"typographic apostrophe in WPC1252",
       "l\xe2\x80\x99"
       "eau",
       "l" + kSelect1252 +
           "\x92"
           "eau"},
      {"box drawing U+2500 is 0xC4", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80",
       kSelect437 + "\xc4\xc4\xc4"},
      {"U+2500 after Cyrillic stays in CP866", "\xd0\x96\xe2\x94\x80", kSelect866 + "\x86\xc4"},
      {"CJK has no page", "\xe6\xbc\xa2", "?"},
      {"emoji is one ?",
       "a\xf0\x9f\x98\x80"
       "b",
       "a?b"},
      {"combining accent is composed first", "e\xcc\x81", kSelect437 + "\x82"},
      {"malformed UTF-8 prints ?",
       "a\xff"
       "b\xc3",
       "a?b?"},
      {"C1 control has no byte", "\xc2\x85", "?"},
  };
  for (const auto& c : cases) {
    TextEncoder encoder(Profile{}.code_pages);
    EXPECT_EQ(encoder.encode(c.utf8), c.expected) << c.name;
  }
}

TEST(TextEncoder, KeepsItsPageUntilReset) {
  TextEncoder encoder(Profile{}.code_pages);
  EXPECT_EQ(encoder.current_page(), std::nullopt);
  EXPECT_EQ(encoder.encode("\xe2\x82\xac"), kSelect858 + "\xd5");
  EXPECT_EQ(encoder.current_page(), 19);
  // Plain text neither needs nor changes the page.
  EXPECT_EQ(encoder.encode("abc"), "abc");
  EXPECT_EQ(encoder.encode("\xc3\xa9"), "\x82");
  encoder.reset();
  EXPECT_EQ(encoder.current_page(), std::nullopt);
  // After a reset the page is selected again, the preferred one first.
  EXPECT_EQ(encoder.encode("\xc3\xa9"), kSelect437 + "\x82");
}

TEST(TextEncoder, FollowsTheProfilesPreference) {
  TextEncoder western({16, 0});
  EXPECT_EQ(western.encode("\xc3\xa9\xe2\x82\xac"), kSelect1252 + "\xe9\x80");
  TextEncoder none({});
  EXPECT_EQ(none.encode("Caf\xc3\xa9"), "Caf?");
  EXPECT_THROW(TextEncoder({0, 99}), Error);
}

TEST(CodePages, EveryKnownPageIsAvailable) {
  for (const CodePageInfo& info : known_code_pages()) {
    SCOPED_TRACE(std::string(info.name));
    const CodePage& page = CodePage::get(info.number);
    EXPECT_EQ(page.number(), info.number);
    EXPECT_EQ(page.name(), info.name);
    // Every page has at least some letters beyond ASCII.
    int mapped = 0;
    for (char32_t c = 0xA0; c < 0x2600; ++c) mapped += page.encode(c).has_value();
    EXPECT_GT(mapped, 60);
    // ASCII and C1 controls are never mapped from the upper half.
    EXPECT_FALSE(page.encode(U'A').has_value());
    EXPECT_FALSE(page.encode(0x85).has_value());
    // decode() is encode()'s exact inverse over the upper half, so a
    // previewer reading the bytes back sees the characters that were sent.
    int decoded = 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::optional<char32_t> c = page.decode(static_cast<std::uint8_t>(b));
      if (!c) continue;
      ++decoded;
      EXPECT_EQ(page.encode(*c), b) << "byte " << b;
    }
    EXPECT_EQ(decoded, mapped) << "a character outside U+00A0..U+25FF";
    EXPECT_FALSE(page.decode(0x41).has_value());
  }
  EXPECT_THROW(CodePage::get(1), Error);  // Katakana: not offered
}

TEST(CodePages, LineDrawingByteOfThePcPages) {
  for (int number : {0, 2, 17, 18, 19}) {
    EXPECT_EQ(CodePage::get(number).encode(U'\u2500'), 0xC4) << number;
  }
  EXPECT_EQ(CodePage::get(16).encode(U'\u2500'), std::nullopt);
}

TEST(EscposPrinterText, EachJobSelectsItsPageAgain) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.begin_job();
  printer.text("\xc3\xa9");
  printer.text("\xc3\xa9");
  printer.begin_job();
  printer.text("x\xc3\xa9");
  EXPECT_EQ(sink.bytes(), kSelect437 + "\x82\x82x" + kSelect437 + "\x82");
}

TEST(EscposPrinterText, PlainAsciiJobSendsTheSameBytes) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.begin_job();
  printer.text("Merci de votre visite !");
  printer.text("");
  EXPECT_EQ(sink.bytes(), "Merci de votre visite !");
}

}  // namespace
}  // namespace tillport::escpos
