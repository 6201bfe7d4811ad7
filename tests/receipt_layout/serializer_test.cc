#include "receipt_layout/serializer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "receipt_layout/recording_printer.h"

namespace tillport::receipt_layout {
namespace {

using testing::Event;
using testing::RecordingPrinter;

class XmlSerializerTest : public ::testing::Test {
 protected:
  RecordingPrinter printer_;
  StyleStack style_{printer_};
  XmlSerializer out_{printer_};
};

TEST_F(XmlSerializerTest, BlockStartsOnAFreshLineAndEndsItsLine) {
  out_.text("before");
  out_.start_block(nullptr);
  out_.text("inside");
  out_.end_entity();
  EXPECT_EQ(printer_.output(), "before\ninside\n");
  EXPECT_FALSE(out_.dirty());
}

TEST_F(XmlSerializerTest, EmptyBlockSendsNoLineFeed) {
  out_.start_block(nullptr);
  out_.text(" \n\t ");
  out_.end_entity();
  EXPECT_EQ(printer_.output(), "");
}

TEST_F(XmlSerializerTest, InlineSpaceComesBeforeItsStyle) {
  out_.text("a");
  out_.start_inline(&style_);
  ASSERT_EQ(printer_.events.size(), 3u);
  EXPECT_EQ(printer_.events[1], (Event{Event::Kind::kRaw, " ", {}}));
  EXPECT_EQ(printer_.events[2], (Event{Event::Kind::kRaw, style_.to_escpos(), {}}));
  EXPECT_TRUE(out_.dirty());
}

TEST_F(XmlSerializerTest, InlineOnAnEmptyLineSendsNoSpace) {
  out_.start_inline(nullptr);
  out_.text("a");
  out_.end_entity();
  EXPECT_EQ(printer_.output(), "a");
  EXPECT_TRUE(out_.dirty());
}

TEST_F(XmlSerializerTest, TextIsCleanedAndWhitespaceOnlyLeavesTheLineAlone) {
  out_.text("  one \n two ");
  out_.text("\u3000\n");
  EXPECT_EQ(printer_.output(), "one two");
  ASSERT_EQ(printer_.events.size(), 1u);
  EXPECT_EQ(printer_.events[0].kind, Event::Kind::kText);
}

TEST_F(XmlSerializerTest, PreIsExactAndMarksTheLine) {
  out_.start_block(nullptr);
  out_.pre("  a\n b\n");
  out_.end_entity();
  EXPECT_EQ(printer_.output(), "  a\n b\n\n");
}

TEST_F(XmlSerializerTest, LinebreakAlwaysFeeds) {
  out_.linebreak();
  out_.linebreak();
  EXPECT_EQ(printer_.output(), "\n\n");
  EXPECT_FALSE(out_.dirty());
}

TEST_F(XmlSerializerTest, RawAndPrefixAreNotContent) {
  out_.raw("\x1b@");
  out_.prefix(" • ");
  EXPECT_FALSE(out_.dirty());
  out_.start_block(nullptr);
  out_.text("item");
  out_.end_entity();
  EXPECT_EQ(printer_.output(), "\x1b@ • item\n");
  // The prefix is characters: it goes through the text operation.
  EXPECT_EQ(printer_.events[1], (Event{Event::Kind::kText, " • ", {}}));
}

TEST_F(XmlSerializerTest, BottomEntityIsNeverRemoved) {
  out_.end_entity();
  out_.end_entity();
  out_.text("a");
  out_.end_entity();  // the bottom entry is a block: it ends the line
  EXPECT_EQ(printer_.output(), "a\n");
}

TEST(XmlLineSerializer, WorkedExample) {
  XmlLineSerializer line(0, 2, 42, 0.5);
  EXPECT_EQ(line.width(), 42);
  EXPECT_EQ(line.lwidth(), 21);
  EXPECT_EQ(line.rwidth(), 21);
  line.text("Total");
  line.start_right();
  line.pre("12.50 ");
  EXPECT_EQ(line.get_line(), "Total" + std::string(31, ' ') + "12.50 ");
}

TEST(XmlLineSerializer, IndentNarrowsTheContent) {
  XmlLineSerializer line(1, 2, 42, 0.5);
  EXPECT_EQ(line.width(), 40);
  EXPECT_EQ(line.lwidth(), 20);
  EXPECT_EQ(line.rwidth(), 20);
  line.text("a");
  EXPECT_EQ(line.get_line(), "  a" + std::string(39, ' '));
}

TEST(XmlLineSerializer, ColumnsCutAndDropEvenSeparatingSpaces) {
  XmlLineSerializer line(0, 2, 10, 0.5);
  line.text(std::string(8, 'x'));
  line.start_inline(nullptr);  // the left column is full: its space is dropped
  line.text("more");
  EXPECT_EQ(line.get_line(), "xxxxx     ");
  line.start_right();
  line.start_inline(nullptr);  // the right column is empty: no space
  line.text("ab");
  line.start_inline(nullptr);
  line.pre("cd");
  line.start_block(nullptr);
  line.text("efgh");
  EXPECT_EQ(line.get_line(), "xxxxxab cd");
}

TEST(XmlLineSerializer, CountsCharactersNotBytes) {
  XmlLineSerializer line(0, 2, 8, 0.5);
  line.text("éèêëxyz");
  line.start_right();
  line.text("€1");
  EXPECT_EQ(line.get_line(), "éèêë  €1");
}

// The printer prints a letter and its combining accent as one character
// (the encoder composes them): the amount column must stay where it is
// whichever way the client wrote the accent.
TEST(XmlLineSerializer, CountsComposedCharactersAsPrinted) {
  const std::string composed = "Caf\u00e9";
  const std::string decomposed = "Cafe\u0301";
  std::string lines[2];
  int i = 0;
  for (const std::string& name : {composed, decomposed}) {
    XmlLineSerializer line(0, 2, 12, 0.5);
    line.text(name);
    line.start_right();
    line.pre("2.50");
    lines[i++] = line.get_line();
  }
  EXPECT_EQ(lines[0], "Caf\u00e9" + std::string(4, ' ') + "2.50");
  EXPECT_EQ(lines[1], lines[0]);
}

TEST(XmlLineSerializer, IgnoresEverythingButText) {
  RecordingPrinter printer;
  StyleStack style(printer);
  XmlLineSerializer line(0, 2, 4, 0.5);
  line.style(style);
  line.raw("\x1b@");
  line.prefix("--");
  line.linebreak();
  line.end_entity();
  line.text(" \n ");
  EXPECT_EQ(line.get_line(), "    ");
}

TEST(XmlLineSerializer, RatiosOutsideTheUnitRange) {
  struct Case {
    double ratio;
    std::int64_t lwidth;
    std::int64_t rwidth;
    std::string line;
  };
  // A ratio of 1 or more fills the left column only; 0 or less the right
  // one only, which then may run past the width; no padding goes negative.
  const Case cases[] = {
      {0.5, 3, 3, "abcabc"},          {1.0, 6, 0, "abcdef"},
      {0.0, 0, 6, "abcdef"},          {2.0, 12, 0, "abcdef"},
      {-1.0, -6, 12, "abcdefabcdef"}, {1e300, std::int64_t{1} << 53, 0, "abcdef"},
  };
  for (const Case& c : cases) {
    XmlLineSerializer line(0, 2, 6, c.ratio);
    line.text("abcdef");
    line.start_right();
    line.text("abcdefabcdef");
    EXPECT_EQ(line.lwidth(), c.lwidth) << c.ratio;
    EXPECT_EQ(line.rwidth(), c.rwidth) << c.ratio;
    EXPECT_EQ(line.get_line(), c.line) << c.ratio;
  }
}

TEST(XmlLineSerializer, NegativeIndentationAndWidth) {
  XmlLineSerializer wide(-1, 2, 4, 0.5);  // no spaces, 6 columns
  EXPECT_EQ(wide.width(), 6);
  EXPECT_EQ(wide.get_line(), std::string(6, ' '));
  XmlLineSerializer none(0, 2, -5, 0.5);
  EXPECT_EQ(none.width(), 0);
  none.text("x");
  EXPECT_EQ(none.get_line(), "");
  XmlLineSerializer deep(30, 2, 42, 0.5);  // indentation past the width
  EXPECT_EQ(deep.width(), 0);
  EXPECT_EQ(deep.get_line(), std::string(60, ' '));
}

TEST(XmlLineSerializer, RefusesWhatCannotBeLaidOut) {
  EXPECT_THROW(XmlLineSerializer(0, 2, 42, std::numeric_limits<double>::infinity()), Error);
  EXPECT_THROW(XmlLineSerializer(0, 2, 42, std::numeric_limits<double>::quiet_NaN()), Error);
  EXPECT_THROW(XmlLineSerializer(0, 2, 4097, 0.5), Error);
  EXPECT_THROW(XmlLineSerializer(2049, 2, 42, 0.5), Error);
  EXPECT_THROW(XmlLineSerializer(-4097, 1, 42, 0.5), Error);
  EXPECT_THROW(XmlLineSerializer(std::int64_t{1} << 62, 4, 42, 0.5), Error);
  // At the bounds: an indentation of the whole width leaves no column.
  XmlLineSerializer widest(2048, 2, 4096, 0.5);
  EXPECT_EQ(widest.width(), 0);
  widest.text("x");
  EXPECT_EQ(widest.get_line(), std::string(4096, ' '));
}

}  // namespace
}  // namespace tillport::receipt_layout
