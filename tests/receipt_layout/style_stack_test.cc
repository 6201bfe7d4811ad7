#include "receipt_layout/style_stack.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/error.h"
#include "receipt_layout/recording_printer.h"

namespace tillport::receipt_layout {
namespace {

using namespace std::string_literals;
using testing::RecordingPrinter;

// ESC a, GS !, ESC r, ESC -, ESC E, ESC M with the default values.
const std::string kDefaultStyle =
    "\x1b\x61\x00"s
    "\x1d\x21\x00"s
    "\x1b\x72\x00"s
    "\x1b\x2d\x00"s
    "\x1b\x45\x00"s
    "\x1b\x4d\x00"s;

class StyleStackTest : public ::testing::Test {
 protected:
  RecordingPrinter printer_{42, 56};
  std::vector<std::string> warnings_;
  StyleStack stack_{printer_, [this](std::string_view w) { warnings_.emplace_back(w); }};
};

TEST_F(StyleStackTest, DefaultsGiveTheDefaultCommandsInFixedOrder) {
  EXPECT_EQ(stack_.to_escpos(), kDefaultStyle);
  EXPECT_EQ(stack_.depth(), 1u);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(StyleStackTest, EveryCommandValueSelectsItsBytes) {
  struct Case {
    const char* name;
    const char* value;
    std::size_t offset;  // of the command in the style string
    std::string bytes;
  };
  const Case cases[] = {
      {"align", "left", 0, "\x1b\x61\x00"s},
      {"align", "center", 0, "\x1b\x61\x01"s},
      {"align", "right", 0, "\x1b\x61\x02"s},
      {"size", "normal", 3, "\x1d\x21\x00"s},
      {"size", "double-height", 3, "\x1d\x21\x01"s},
      {"size", "double-width", 3, "\x1d\x21\x10"s},
      {"size", "double", 3, "\x1d\x21\x11"s},
      {"color", "black", 6, "\x1b\x72\x00"s},
      {"color", "red", 6, "\x1b\x72\x01"s},
      {"underline", "off", 9, "\x1b\x2d\x00"s},
      {"underline", "on", 9, "\x1b\x2d\x01"s},
      {"underline", "double", 9, "\x1b\x2d\x02"s},
      {"bold", "off", 12, "\x1b\x45\x00"s},
      {"bold", "on", 12, "\x1b\x45\x01"s},
      {"font", "a", 15, "\x1b\x4d\x00"s},
      {"font", "b", 15, "\x1b\x4d\x01"s},
  };
  for (const Case& c : cases) {
    stack_.push({{c.name, c.value}});
    std::string expected = kDefaultStyle;
    expected.replace(c.offset, 3, c.bytes);
    EXPECT_EQ(stack_.to_escpos(), expected) << c.name << "=" << c.value;
    stack_.pop();
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(StyleStackTest, InvalidCommandValuesWarnAndKeepTheInheritedValue) {
  stack_.push({{"align", "center"}});
  const std::string centred = stack_.to_escpos();
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case c : {Case{"align", "middle"}, Case{"bold", "ON"}, Case{"size", "4"},
                       Case{"font", "c"}, Case{"color", ""}, Case{"underline", "1"}}) {
    warnings_.clear();
    stack_.push({{c.name, c.value}});
    EXPECT_EQ(stack_.to_escpos(), centred) << c.name;
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "WARNING: ESC/POS PRINTING: ignoring invalid value: "s + c.value +
                                " for style: " + c.name);
    stack_.pop();
  }
}

TEST_F(StyleStackTest, InvalidValueLeavesTheLevelsOwnValue) {
  stack_.push({{"bold", "on"}});
  stack_.set({{"bold", "yes"}, {"font", "b"}});
  EXPECT_EQ(std::get<std::string>(*stack_.get("bold")), "on");
  EXPECT_EQ(std::get<std::string>(*stack_.get("font")), "b");
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(StyleStackTest, LookupIsTopDownAndPopRestores) {
  stack_.push({{"bold", "on"}, {"class", "total"}});
  stack_.push({{"bold", "off"}});
  EXPECT_EQ(std::get<std::string>(*stack_.get("bold")), "off");
  EXPECT_EQ(std::get<std::string>(*stack_.get("class")), "total");
  stack_.set({{"bold", "on"}});
  EXPECT_EQ(std::get<std::string>(*stack_.get("bold")), "on");
  stack_.pop();
  EXPECT_EQ(std::get<std::string>(*stack_.get("bold")), "on");
  stack_.pop();
  EXPECT_EQ(std::get<std::string>(*stack_.get("bold")), "off");
  EXPECT_FALSE(stack_.get("class").has_value());
  EXPECT_FALSE(stack_.get("no-such-style").has_value());
}

TEST_F(StyleStackTest, PopOnTheBottomLevelKeepsTheDefaults) {
  stack_.push({{"bold", "on"}});
  for (int i = 0; i < 5; ++i) stack_.pop();
  EXPECT_EQ(stack_.depth(), 1u);
  EXPECT_EQ(stack_.to_escpos(), kDefaultStyle);
  EXPECT_EQ(stack_.get_int("tabwidth"), 2);
}

TEST_F(StyleStackTest, AutoWidthIsTheColumnCountOfTheFontInForce) {
  EXPECT_EQ(stack_.get_int("width"), 42);
  stack_.push({{"font", "b"}});
  EXPECT_EQ(stack_.get_int("width"), 56);
  stack_.push({{"width", "30"}});
  EXPECT_EQ(stack_.get_int("width"), 30);
  stack_.push({{"width", "auto"}});
  EXPECT_EQ(stack_.get_int("width"), 56);
  stack_.pop();
  stack_.pop();
  stack_.pop();
  EXPECT_EQ(stack_.get_int("width"), 42);
}

TEST_F(StyleStackTest, DefaultValuesAreConverted) {
  EXPECT_EQ(stack_.get_int("indent"), 0);
  EXPECT_EQ(stack_.get_int("tabwidth"), 2);
  EXPECT_EQ(stack_.get_double("line-ratio"), 0.5);
  EXPECT_EQ(stack_.get_int("value-decimals"), 2);
  EXPECT_EQ(stack_.get_int("value-width"), 0);
  EXPECT_EQ(stack_.get_text("bullet"), " - ");
  EXPECT_EQ(stack_.get_text("value-symbol"), "");
  EXPECT_EQ(stack_.get_text("value-symbol-position"), "after");
  EXPECT_EQ(stack_.get_text("value-autoint"), "off");
  EXPECT_EQ(stack_.get_text("value-decimals-separator"), ".");
  EXPECT_EQ(stack_.get_text("value-thousands-separator"), ",");
}

TEST_F(StyleStackTest, FailedConversionChangesNothing) {
  stack_.push({{"bold", "on"}});
  EXPECT_THROW(stack_.set({{"font", "b"}, {"width", "40.5"}}), Error);
  EXPECT_EQ(std::get<std::string>(*stack_.get("font")), "a");
  EXPECT_THROW(stack_.push({{"indent", "x"}}), Error);
  EXPECT_EQ(stack_.depth(), 2u);
}

struct ConversionCase {
  const char* name;
  const char* value;
  StyleValue expected;
};

class EnforceTypeTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(EnforceTypeTest, Converts) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(StyleStack::enforce_type(c.name, c.value), c.expected) << c.name << "=" << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnforceTypeTest,
    ::testing::Values(ConversionCase{"width", "auto", StyleValue("auto"s)},
                      ConversionCase{"width", "40", StyleValue(std::int64_t{40})},
                      ConversionCase{"width", " +40\n", StyleValue(std::int64_t{40})},
                      ConversionCase{"width", "-3", StyleValue(std::int64_t{-3})},
                      ConversionCase{"width", "4096", StyleValue(std::int64_t{4096})},
                      ConversionCase{"indent", "1.9", StyleValue(std::int64_t{1})},
                      ConversionCase{"indent", "-1.5", StyleValue(std::int64_t{-1})},
                      ConversionCase{"tabwidth", "1e1", StyleValue(std::int64_t{10})},
                      ConversionCase{"value-decimals", "-3", StyleValue(std::int64_t{-3})},
                      ConversionCase{"value-width", " 8 ", StyleValue(std::int64_t{8})},
                      ConversionCase{"value-width", "-1e12",
                                     StyleValue(std::int64_t{-1000000000000})},
                      ConversionCase{"line-ratio", "0.6", StyleValue(0.6)},
                      ConversionCase{"line-ratio", "2", StyleValue(2.0)},
                      ConversionCase{"bullet", "• ", StyleValue("• "s)},
                      ConversionCase{"class", "42", StyleValue("42"s)},
                      ConversionCase{"align", "Middle", StyleValue("Middle"s)}),
    [](const auto& info) {
      std::string name =
          std::to_string(info.index) + "_" + info.param.name + "_" + info.param.value;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(EnforceType, RejectsValuesThatDoNotConvert) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case c :
       {Case{"width", "40.5"}, Case{"width", "40px"}, Case{"width", ""}, Case{"width", "Auto"},
        Case{"width", "1e2"}, Case{"indent", "x"}, Case{"indent", ""}, Case{"indent", "inf"},
        Case{"tabwidth", "nan"}, Case{"line-ratio", ""}, Case{"line-ratio", "half"},
        Case{"value-decimals", "2,5"}, Case{"value-width", "1e400"}}) {
    EXPECT_THROW(StyleStack::enforce_type(c.name, c.value), Error) << c.name << "=" << c.value;
  }
}

TEST(EnforceType, RefusesSizesBeyondBounds) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case c :
       {Case{"width", "4097"}, Case{"width", "-4097"}, Case{"width", "1000000000"},
        Case{"width", "99999999999999999999999"}, Case{"indent", "4097"}, Case{"indent", "-5000"},
        Case{"tabwidth", "1e9"}, Case{"value-decimals", "4097"}, Case{"value-width", "4097"}}) {
    EXPECT_THROW(StyleStack::enforce_type(c.name, c.value), Error) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace tillport::receipt_layout
