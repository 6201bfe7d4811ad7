#include "receipt_layout/format_value.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace tillport::receipt_layout {
namespace {

struct ValueCase {
  const char* name;
  std::string value;
  std::int64_t decimals;
  std::int64_t width;
  std::string decimals_separator;
  std::string thousands_separator;
  bool autoint;
  std::string symbol;
  std::string position;
  std::string expected;
};

class FormatValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FormatValueTest, Formats) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(format_value(c.value, c.decimals, c.width, c.decimals_separator, c.thousands_separator,
                         c.autoint, c.symbol, c.position),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormatValueTest,
    ::testing::Values(
        ValueCase{"Grouped", "1234.5", 2, 0, ".", ",", false, "", "after", "1,234.50"},
        ValueCase{"NoGrouping", "1234.5", 2, 0, ".", "", false, "", "after", "1234.50"},
        ValueCase{"AutointWhole", "12", 2, 0, ".", ",", true, "", "after", "12"},
        ValueCase{"AutointFraction", "12.5", 2, 0, ".", ",", true, "", "after", "12.50"},
        ValueCase{"AutointWholeWithPoint", "0.750", 3, 0, ".", ",", true, "", "after", "0.750"},
        ValueCase{"AutointTrailingZeros", "2.000", 3, 0, ".", ",", true, "", "after", "2"},
        ValueCase{"Width", "1.5", 2, 8, ".", ",", false, "", "after", "    1.50"},
        ValueCase{"WidthCountsDefaultSeparators", "1234.5", 2, 9, ",", ".", false, "", "after",
                  " 1.234,50"},
        ValueCase{"SwappedSeparators", "1234.5", 2, 0, ",", ".", false, "", "after", "1.234,50"},
        ValueCase{"LongSeparators", "1234567.5", 1, 0, "<dot>", "''", false, "", "after",
                  "1''234''567<dot>5"},
        ValueCase{"SymbolAfter", "1.5", 2, 0, ".", ",", false, "€", "after", "1.50€"},
        ValueCase{"SymbolBeforeOutsidePadding", "1.5", 2, 8, ".", ",", false, "$", "before",
                  "$    1.50"},
        ValueCase{"AnyOtherPositionIsBefore", "1.5", 2, 0, ".", ",", false, "EUR ", "After",
                  "EUR 1.50"},
        ValueCase{"TieToEven", "0.125", 2, 0, ".", ",", false, "", "after", "0.12"},
        ValueCase{"TieToEvenUp", "0.375", 2, 0, ".", ",", false, "", "after", "0.38"},
        ValueCase{"ExactValueBelowTie", "2.675", 2, 0, ".", ",", false, "", "after", "2.67"},
        ValueCase{"ExactValueAboveTie", "1.005", 2, 0, ".", ",", false, "", "after", "1.00"},
        ValueCase{"HalfToEvenZeroDecimals", "2.5", 0, 0, ".", ",", false, "", "after", "2"},
        ValueCase{"HalfToEvenZeroDecimalsUp", "3.5", 0, 0, ".", ",", false, "", "after", "4"},
        ValueCase{"MinusKeptAtZero", "-0.001", 2, 0, ".", ",", false, "", "after", "-0.00"},
        ValueCase{"NegativeZero", "-0", 2, 0, ".", ",", false, "", "after", "-0.00"},
        ValueCase{"NegativeGrouped", "-1234567", 2, 0, ".", ",", false, "", "after",
                  "-1,234,567.00"},
        ValueCase{"NegativeDecimalsCountAsZero", "12.5", -3, 0, ".", ",", false, "", "after", "12"},
        ValueCase{"NegativeWidthCountsAsZero", "1.5", 2, -4, ".", ",", false, "", "after", "1.50"},
        ValueCase{"SurroundingWhitespace", "\n   2\n  ", 3, 0, ".", ",", false, "", "after",
                  "2.000"},
        ValueCase{"UnicodeWhitespace", "\u00a012\u3000", 1, 0, ".", ",", false, "", "after",
                  "12.0"},
        ValueCase{"Exponent", "1e3", 0, 0, ".", ",", false, "", "after", "1,000"},
        ValueCase{"LeadingPlusAndPoint", "+.5", 1, 0, ".", ",", false, "", "after", "0.5"},
        ValueCase{"Infinity", "inf", 2, 0, ".", ",", false, "", "after", "inf"},
        ValueCase{"Overflow", "-1e400", 2, 0, ".", ",", false, "", "after", "-inf"},
        ValueCase{"Underflow", "1e-400", 2, 0, ".", ",", false, "", "after", "0.00"},
        ValueCase{"NotANumber", "NaN", 2, 0, ".", ",", false, "", "after", "nan"},
        ValueCase{"ManyDecimals", "0.1", 20, 0, ".", ",", false, "", "after",
                  "0.10000000000000000555"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatValue, DefaultsAreThreeDecimalsAndCommaGrouping) {
  EXPECT_EQ(format_value("1234.5"), "1,234.500");
}

TEST(FormatValue, RejectsWhatIsNotANumber) {
  for (const std::string text :
       {"", "   ", "1,234.5", "abc", "1.2.3", "+-1", "12px", "0x10", "nan(1)", "1e", "--1"}) {
    EXPECT_THROW(format_value(text, 2), Error) << "'" << text << "'";
  }
}

TEST(FormatValue, RefusesSizesBeyondBounds) {
  EXPECT_THROW(format_value("1", 4097), Error);
  EXPECT_THROW(format_value("1", 2, 4097), Error);
  // At the bounds: every decimal, and the width counting them.
  EXPECT_EQ(format_value("1", 4096, 4096), "1." + std::string(4096, '0'));
  EXPECT_EQ(format_value("1", 0, 4096), std::string(4095, ' ') + "1");
  // A long thousands separator repeated between every group of a large
  // number would build a string far larger than the markup.
  EXPECT_THROW(format_value("1e300", 0, 0, ".", std::string(1000, '#')), Error);
  EXPECT_EQ(format_value("1e300", 0, 0, ".", "#").size(), 301u + 100u);
}

struct CleanCase {
  const char* name;
  std::string text;
  std::string expected;
};

class StrcleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(StrcleanTest, Cleans) { EXPECT_EQ(strclean(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, StrcleanTest,
    ::testing::Values(CleanCase{"Empty", "", ""}, CleanCase{"OnlyWhitespace", " \t\n ", ""},
                      CleanCase{"Ends", "  a b  ", "a b"},
                      CleanCase{"InnerBreaksAndTabs", "one\n\ttwo \r\n three", "one two three"},
                      CleanCase{"UnicodeRuns", "a\u00a0\u3000b\u2028c", "a b c"},
                      CleanCase{"ZeroWidthSpaceIsText", "a\u200bb", "a\u200bb"},
                      CleanCase{"InvalidUtf8PassesThrough", "\xff \xfe", "\xff \xfe"},
                      CleanCase{"NonAscii", " Café\u2003du Port ", "Café du Port"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Strclean, AllTwentyNineWhitespaceCharacters) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                             0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                             0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  static_assert(std::size(spaces) == 29);
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  for (const char32_t c : spaces) {
    const std::string s = utf8(c);
    EXPECT_EQ(strclean(s + "x" + s + s + "y" + s), "x y") << std::hex << static_cast<int>(c);
  }
  // Neighbours of the set are text.
  for (const char32_t c :
       {char32_t{0x08}, char32_t{0x0E}, char32_t{0x21}, char32_t{0x84}, char32_t{0x200B},
        char32_t{0x2027}, char32_t{0x202A}, char32_t{0x3001}}) {
    const std::string s = utf8(c);
    EXPECT_EQ(strclean("x" + s + "y"), "x" + s + "y") << std::hex << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace tillport::receipt_layout
