// The interpreter read byte by byte: what each command does to the text,
// the notes it leaves, and where it puts ink on the paper.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "escpos_preview/preview_support.h"

namespace tillport::escpos_preview {
namespace {

using namespace std::string_literals;
using testing::Box;
using testing::ink_box;
using testing::ink_count;
using testing::render;

// Matches by substring, so a case quotes only the telling part of a note and still passes when the
// words around it change.
bool has_note(const Preview& p, std::string_view text) {
  return std::any_of(p.notes.begin(), p.notes.end(),
                     [&](const std::string& note) { return note.find(text) != std::string::npos; });
}

std::string notes_of(const Preview& p) {
  std::string out;
  for (const auto& note : p.notes) out += "[" + note + "] ";
  return out;
}

// --- Text and notes ------------------------------------------------------------

struct TextCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and use
  // only letters and digits.
  const char* name;
  // Raw printer input, which may hold zero bytes. Literals containing \x00 need the s suffix,
  // because conversion from a plain char pointer would stop at the first zero.
  std::string bytes;
  // UTF-8 text of the lines actually printed: blanks at a line's end are gone, text still in the
  // buffer when the job ends is left out, and a byte the code page lacks appears as U+FFFD.
  std::string transcript;
  // Each must be part of some note; empty: the job has no notes at all.
  std::vector<std::string> notes;
};

// GoogleTest finds this overload by the type's namespace and prints the short name on failure,
// instead of dumping the struct with its control bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class PreviewText : public ::testing::TestWithParam<TextCase> {};

// All cases go through the one shared renderer, so they also rely on every job starting from
// power-on settings: a code page or font left over from one case would change the text of the
// next.
TEST_P(PreviewText, TranscriptAndNotes) {
  const TextCase& c = GetParam();
  const Preview p = render(c.bytes);
  EXPECT_EQ(p.transcript, c.transcript);
  // An empty list is a strict check that the job left no notes. A filled list is looser: each
  // entry must be found, but further notes do not fail the case.
  if (c.notes.empty()) {
    EXPECT_TRUE(p.notes.empty()) << notes_of(p);
  }
  for (const std::string& note : c.notes) EXPECT_TRUE(has_note(p, note)) << notes_of(p);
  EXPECT_FALSE(p.truncated);
}

// One full line in font A: 42 characters of 12 dots take 504 of the 512 dots, and a 43rd would
// need 516.
const std::string k42(42, 'x');

// Some literals are split because a \x escape swallows every hex digit after it: "\x1b" followed
// by "d" in one literal would be read as a single escape. Positions count from column 0: a tab
// after A goes to column 8, leaving seven blanks; own stops 4 and 10 put B and C there; ESC $ with
// 0x78 is 120 dots, or column 10 at 12 dots a character; 0x1000 is 4096 dots, past the 512-dot
// line, so B follows A directly. Double width leaves 504 / 24 = 21 columns.
INSTANTIATE_TEST_SUITE_P(
    Bytes, PreviewText,
    ::testing::Values(
        TextCase{"PlainLine", "Hello\n"s, "Hello\n", {}},
        TextCase{"TrailingBlanksDropped", "Total   \n"s, "Total\n", {}},
        TextCase{"EmptyLineFeedIsABlankLine", "A\n\nB\n"s, "A\n\nB\n", {}},
        TextCase{"CarriageReturnPrintsNothing", "A\r\nB\r\n"s, "A\nB\n", {}},
        TextCase{"NoLineFeedAtTheEnd", "A\nunprinted"s, "A\n", {"without a line feed"}},
        TextCase{"Pc437IsThePowerOnPage", "Caf\x82\n"s, "Caf\xc3\xa9\n", {}},
        TextCase{"EuroSignInPc858", "19.18 \x1bt\x13\xd5\n"s, "19.18 \xe2\x82\xac\n", {}},
        TextCase{"PagesSwitchMidLine",
                 "\x82 \x1bt\x10\x80 \x1bt\x02\x8a\n"s,
                 "\xc3\xa9 \xe2\x82\xac \xc3\xa8\n",
                 {}},
        TextCase{"UnknownPageReadAsPc437",
                 "\x1bt\x63\x82\n"s,
                 "\xc3\xa9\n",
                 {"code page 99 (ESC t) unknown"}},
        TextCase{"ByteThePageLacks", "\x1bt\x10\x81\n"s, "\xef\xbf\xbd\n", {}},
        TextCase{"OverflowWrapsLikeThePrinter", k42 + "yy\n", k42 + "\nyy\n", {}},
        TextCase{"FontBHoldsMoreColumns", "\x1bM\x01"s + k42 + "yy\n", k42 + "yy\n", {}},
        TextCase{"DoubleWidthHalvesTheColumns",
                 "\x1d!\x10"s + std::string(22, 'w') + "\n",
                 std::string(21, 'w') + "\nw\n",
                 {}},
        TextCase{"TabToTheNextEighthColumn", "A\tB\n"s, "A       B\n", {}},
        TextCase{"OwnTabStops",
                 "\x1b"s
                 "D\x04\x0a\x00"
                 "A\tB\tC\n",
                 "A   B     C\n",
                 {}},
        TextCase{"AbsolutePosition",
                 "A\x1b$\x78\x00"s
                 "B\n",
                 "A         B\n",
                 {}},
        TextCase{"PositionBeyondTheLineIgnored",
                 "A\x1b$\x00\x10"s
                 "B\n",
                 "AB\n",
                 {}},
        TextCase{"InitialiseDropsTheBuffer", "lost\x1b@kept\n"s, "kept\n", {}},
        TextCase{"InitialiseRestoresThePage", "\x1bt\x10\x1b@\x82\n"s, "\xc3\xa9\n", {}},
        TextCase{"FeedLines",
                 "A\x1b"s
                 "d\x03",
                 "A\n\n\n",
                 {}},
        TextCase{"FeedDotsIsNotALine",
                 "A\x1bJ\x40\x1bJ\x40"s
                 "B\n",
                 "A\nB\n",
                 {}},
        TextCase{"StatusRequestsPrintNothing",
                 "\x10\x04\x01"s
                 "A\x1dr\x01\x1bv\n",
                 "A\n",
                 {}},
        TextCase{"SettingsWithALengthSkippedQuietly",
                 "A\x1d(E\x03\x00\x01\x02\x03"s
                 "B\n",
                 "AB\n",
                 {}},
        TextCase{"UnknownCommandSkippedAndNamed",
                 "A\x1bzB\n"s,
                 "AB\n",
                 {"skipped unknown command ESC z"}},
        TextCase{"UnknownCommandWithItsLength",
                 "A\x1b(A\x04\x00\x30\x31\x32\x33"s
                 "B\n",
                 "AB\n",
                 {"skipped ESC ( A"}},
        TextCase{"TwoDimensionalSymbolsOtherThanQr",
                 "\x1d(k\x04\x00\x30\x41\x00\x00"s
                 "A\n",
                 "A\n",
                 {"PDF417"}},
        TextCase{"ControlByteIgnored",
                 "A\x01"s
                 "B\n",
                 "AB\n",
                 {"control byte 0x01"}},
        TextCase{"RepeatedNoteCounted", "\x1bz\x1bz\x1bz"s, "", {"ESC z (3 times)"}},
        TextCase{"CommandCutShort", "A\n\x1dv0\x00\x10\x00"s, "A\n", {"GS v 0 cut short"}},
        TextCase{"RasterDataCutShort",
                 "A\n\x1dv0\x00\x01\x00\x08\x00\xff\xff"s,
                 "A\n",
                 {"image cut short"}},
        TextCase{"BarcodeNameAfterItsBars",
                 "\x1dH\x02\x1dk\x43\x0d"s
                 "3017620422003",
                 "3017620422003\n",
                 {}},
        TextCase{"BarcodeFunctionA",
                 "\x1dH\x02\x1dk\x04"s
                 "ABC-12"
                 "\x00"
                 "x\n",
                 "ABC-12\nx\n",
                 {}},
        TextCase{"BarcodeWithABadCheckDigit",
                 "\x1dH\x02\x1dk\x43\x0d"s
                 "3017620422004",
                 "",
                 {"bar code not printed"}},
        TextCase{"BarcodeTooWideForThePaper",
                 "\x1dH\x02\x1dw\x06\x1dk\x49\x22{B"s + std::string(32, 'W'),
                 "",
                 {"wider than the print area"}},
        TextCase{"QrWithoutData", "\x1d(k\x03\x00\x31\x51\x30"s, "", {"no QR code data stored"}},
        TextCase{"DrawerPulses",
                 "\x1bp\x00\x19\xfa\x10\x14\x01\x01\x05"s,
                 "",
                 {"pulse on pin 2", "pulse on pin 5"}},
        TextCase{"ReverseFeedNotShown",
                 "A\x1bK\x10"s
                 "B\n",
                 "A\nB\n",
                 {"reverse feed"}},
        TextCase{"MacroRecordedNotPrinted", "\x1d:HIDDEN\x1d:A\n"s, "A\n", {"macro definition"}},
        TextCase{"StoredLogoNamed",
                 "\x1cp\x01\x00"s
                 "A\n",
                 "A\n",
                 {"stored logo 1"}},
        TextCase{"UserCharactersSkippedByLength",
                 "\x1b&\x03\x41\x42\x01\x00\x00\x00\x01\x00\x00\x00"s
                 "AB\n",
                 "AB\n",
                 {"user-defined characters"}}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// --- Geometry ----------------------------------------------------------------------

// One line of "H": the paper it takes and the ink of its characters.
struct SizeCase {
  const char* name;
  std::string style;
  // The larger of the line spacing and the tallest cell. Spacing is 30 at power-on, so a 24-dot
  // cell advances 30, a 48-dot one 48, and a spacing of 5 still advances 24.
  int feed;         // dots the line advances the paper
  int cell_height;  // dots of the character cell
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PreviewSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PreviewSizes, LineHeightFollowsCellAndSpacing) {
  const SizeCase& c = GetParam();
  const Preview p = render(c.style + "HH\n");
  // The job is a single line, so the height of the whole paper is exactly that line's feed.
  EXPECT_EQ(p.height, c.feed);
  const Box ink = ink_box(p);
  ASSERT_FALSE(ink.empty());
  // Capitals stand on the baseline a few dots above the cell's bottom,
  // which is also the line's bottom, and reach most of the cell's height.
  EXPECT_LE(ink.y1, c.feed - 1);
  // A loose lower bound, since the glyph shapes come from a font: 8 dots for the 17-dot cell of
  // font B, 96 for the 192-dot cell. The upper bound catches ink that spills out of the cell.
  EXPECT_GE(ink.height(), c.cell_height / 2);
  EXPECT_LE(ink.height(), c.cell_height);
}

// The size byte of GS ! holds width in the high half and height in the low half, each one less
// than the factor: 0x01 doubles the height only, and 0x77 gives eight times both ways, so 8 * 24 =
// 192 dots.
INSTANTIATE_TEST_SUITE_P(
    Styles, PreviewSizes,
    ::testing::Values(SizeCase{"FontA", "", 30, 24}, SizeCase{"FontB", "\x1bM\x01", 30, 17},
                      SizeCase{"DoubleHeight", "\x1d!\x01", 48, 48},
                      SizeCase{"PrintModeDoubleHeight", "\x1b!\x10", 48, 48},
                      SizeCase{"EightTimes", "\x1d!\x77", 192, 192},
                      SizeCase{"WideSpacing", "\x1b\x33\x50", 80, 24},
                      SizeCase{"TightSpacingStillFitsTheCell", "\x1b\x33\x05", 24, 24},
                      SizeCase{"SpacingRestored", "\x1b\x33\x50\x1b\x32", 30, 24}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

struct JustifyCase {
  const char* name;
  std::string command;
  // With 512 dots of paper, centred is (512 - 48) / 2 = 232 and right is 512 - 48 = 464. GS W with
  // bytes 00 01 narrows the area to 256 dots, so its centre start is (256 - 48) / 2 = 104.
  int left;  // where the 48-dot run of four characters starts
};

void PrintTo(const JustifyCase& c, std::ostream* os) { *os << c.name; }

class PreviewJustification : public ::testing::TestWithParam<JustifyCase> {};

TEST_P(PreviewJustification, TextBarsAndImagesPlaced) {
  const JustifyCase& c = GetParam();
  // Four full blocks (PC437 0xDB) fill their cells edge to edge.
  const Preview text = render(c.command + "\xdb\xdb\xdb\xdb\n");
  const Box t = ink_box(text);
  // Text is drawn from font glyphs, so one dot of play is allowed at the edges; the raster image
  // below must match exactly.
  EXPECT_NEAR(t.x0, c.left, 1);
  EXPECT_NEAR(t.width(), 48, 1);

  // A raster image 48 dots wide goes to the same place.
  const Preview image = render(c.command + "\x1dv0\x00\x06\x00\x02\x00"s + std::string(12, '\xff'));
  // The header asks for 6 bytes a row, 6 * 8 = 48 dots, and 2 rows, which the 12 bytes of 0xFF
  // fill completely.
  const Box i = ink_box(image);
  EXPECT_EQ(i.x0, c.left);
  EXPECT_EQ(i.width(), 48);
  EXPECT_EQ(i.height(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PreviewJustification,
    ::testing::Values(JustifyCase{"Left", "\x1b\x61\x00"s, 0},
                      JustifyCase{"Centre", "\x1b\x61\x01"s, 232},
                      JustifyCase{"Right", "\x1b\x61\x02"s, 464},
                      JustifyCase{"CentreAsDigit", "\x1b\x61\x31"s, 232},
                      JustifyCase{"LeftMargin", "\x1dL\x10\x00"s, 16},
                      JustifyCase{"CentreInANarrowArea", "\x1dW\x00\x01\x1b\x61\x01"s, 104}),
    [](const ::testing::TestParamInfo<JustifyCase>& info) { return std::string(info.param.name); });

TEST(PreviewStyles, BoldUnderlineAndReverseChangeTheInk) {
  const long plain = ink_count(render("Receipt\n"));
  const long bold = ink_count(render("\x1b\x45\x01Receipt\n"));
  // Bold must add more than a fifth to the ink, so a few stray dots of difference do not pass for
  // it.
  EXPECT_GT(bold, plain * 6 / 5);

  // Underline: a full row of ink under the whole word, one or two dots.
  for (int thickness : {1, 2}) {
    // The thickness goes in as the byte value 1 or 2, not as a digit character.
    const Preview p = render("\x1b-"s + static_cast<char>(thickness) + "Receipt\n");
    int full_rows = 0;
    for (int y = 0; y < p.height; ++y) {
      int run = 0;
      for (int x = 0; x < 7 * 12; ++x) run += p.pixels[y * p.width + x] < 128;
      // The word is 7 characters of 12 dots, 84 in all. Only a row dark in every one of them
      // counts, which the gaps between letters rule out for rows without the underline.
      full_rows += run == 7 * 12;
    }
    EXPECT_EQ(full_rows, thickness);
  }

  // Reverse: white letters in a black band as wide as the text.
  const Preview reverse = render("\x1d\x42\x01Receipt\n");
  const Box band = ink_box(reverse);
  EXPECT_EQ(band.x0, 0);
  EXPECT_EQ(band.width(), 7 * 12);
  // The band covers the 24-dot character cell only, not the whole 30-dot line feed.
  EXPECT_EQ(band.height(), 24);
  // The band has 84 * 24 = 2016 dots. More than half must be ink, yet not all, or the letters
  // would have vanished into the black.
  EXPECT_GT(ink_count(reverse), 7 * 12 * 24 / 2);
  EXPECT_LT(ink_count(reverse), 7 * 12 * 24);
}

TEST(PreviewImages, RasterAndColumnImagesDotForDot) {
  // A diagonal in a 16 x 16 raster image, then the same doubled each way.
  std::string rows;
  for (int y = 0; y < 16; ++y) {
    char row[2] = {0, 0};
    // The highest bit is the leftmost dot: row 9 sets 0x40 in its second byte, which is dot 9.
    row[y / 8] = static_cast<char>(0x80 >> (y % 8));
    // The explicit length keeps the zero bytes, at which appending a plain char pointer would
    // stop.
    rows.append(row, 2);
  }
  for (int mode : {0, 3}) {
    const int scale = mode == 3 ? 2 : 1;
    const Preview p = render("\x1dv0"s + static_cast<char>(mode) + "\x02\x00\x10\x00"s + rows);
    ASSERT_EQ(p.height, 16 * scale);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < 32; ++x) {
        const bool ink = p.pixels[y * p.width + x] == 0;
        // Dividing by the scale maps each dot back to its source dot: doubled, the dots 10 and 11
        // of rows 10 and 11 all come from source dot (5, 5) and must be ink.
        EXPECT_EQ(ink, x / scale == y / scale && x < 16 * scale)
            << "mode " << mode << " at " << x << "," << y;
      }
    }
  }

  // ESC * 33: 24-dot columns, one dot each, in the print buffer; the line
  // spacing of 24 joins the bands.
  std::string columns;
  for (int x = 0; x < 24; ++x) {
    char column[3] = {0, 0, 0};
    // Here a byte runs downwards, highest bit on top, three bytes to a column: column 10 sets 0x20
    // in its second byte, which is row 10.
    column[x / 8] = static_cast<char>(0x80 >> (x % 8));
    columns.append(column, 3);
  }
  const Preview band = render("\x1b\x33\x18\x1b*\x21\x18\x00"s + columns + "\n");
  // Without the spacing set to 0x18 the line would feed the power-on 30 dots and leave 6 white
  // rows below the band.
  ASSERT_EQ(band.height, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) EXPECT_EQ(band.pixels[y * band.width + x] == 0, x == y);
  }

  // GS ( L: store an 8 x 2 graphic, then print it.
  const Preview graphic = render(
      "\x1d(L\x0c\x00\x30\x70\x30\x01\x01\x31\x08\x00\x02\x00\xf0\x0f"s
      "\x1d(L\x02\x00\x30\x32"s);
  // Storing takes no paper; only the second command prints. The first command's length, 0x0c,
  // covers ten bytes of parameters and the two bytes of data.
  ASSERT_EQ(graphic.height, 2);
  for (int x = 0; x < 8; ++x) {
    // The data bytes are one row each: 0xf0 inks the left four dots of the first row, 0x0f the
    // right four of the second.
    EXPECT_EQ(graphic.pixels[x] == 0, x < 4);
    EXPECT_EQ(graphic.pixels[graphic.width + x] == 0, x >= 4);
  }
}

TEST(PreviewMarks, CutsAndDrawerPulsesAreGreyAndTakePaper) {
  const Preview text = render("A\n");
  struct Mark {
    const char* name;
    std::string bytes;
    // Sum of the paper fed before the cut and the 14 rows of the cut mark itself. The feeding
    // forms add 64 rows plus their own parameter, so 0x10 gives 64 + 16 + 14 = 94.
    int extra_rows;
    bool bridge;  // paper left whole in the middle
  };
  for (const Mark& mark : {Mark{"FeedAndCut", "\x1dV\x41\x00"s, 64 + 14, false},
                           Mark{"FeedMoreAndPartialCut", "\x1dV\x42\x10", 64 + 16 + 14, true},
                           Mark{"CutWhereItStands", "\x1dV\x00"s, 14, false},
                           Mark{"PartialCutEscM", "\x1bm", 14, true},
                           Mark{"DrawerPulse", "\x1bp\x01\x19\xfa", 22, false}}) {
    SCOPED_TRACE(mark.name);
    const Preview p = render("A\n" + mark.bytes);
    EXPECT_EQ(p.height, text.height + mark.extra_rows);
    // Nothing of it is ink black; it is drawn, though.
    const Box black = ink_box(p, text.height, p.height, 1);
    // Threshold 1 admits only pixels of value 0, while 200 below also takes in the greys. Both
    // look only at rows under the text, whose own ink would otherwise count.
    EXPECT_TRUE(black.empty());
    const Box grey = ink_box(p, text.height, p.height, 200);
    EXPECT_FALSE(grey.empty());
    // The 22 rows identify the drawer pulse here, so a cut case with the same total would skip the
    // check of its middle.
    if (mark.extra_rows == 22) continue;  // the drawer tag sits at the right
    const int middle = p.width / 2;
    bool middle_marked = false;
    for (int y = text.height; y < p.height; ++y) {
      middle_marked |= p.pixels[y * p.width + middle] < 255;
    }
    // A full cut has to mark the centre column in some row; a partial cut must leave it white all
    // the way down.
    EXPECT_EQ(middle_marked, !mark.bridge);
  }
}

TEST(PreviewBounds, TenMetresOfPaperAtMost) {
  // 315 feeds of 255 dots would be about 10.1 m of paper.
  std::string feeds;
  // 315 * 255 = 80,325 dots, just past the limit, so the last feed is the one that runs out of
  // paper.
  for (int i = 0; i < 315; ++i) feeds += "\x1bJ\xff";
  const Preview p = render("Top\n" + feeds + "Never printed\n");
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.height, kTenMetres);
  // Text after the limit must be missing here as well, which shows that interpreting stops and not
  // just the drawing.
  EXPECT_EQ(p.transcript, "Top\n");
  EXPECT_TRUE(has_note(p, "longer than 10.0 m")) << notes_of(p);
}

TEST(PreviewBounds, ShortPaperAndOverprintingStop) {
  Options short_paper;
  // A low limit set through the options needs its own Renderer; the shared one keeps the defaults.
  short_paper.max_rows = 100;
  Renderer renderer(short_paper);

  // A tall image is drawn as far as the paper goes.
  const Preview tall = renderer.render("\x1dv0\x00\x01\x00\xc8\x00"s + std::string(200, '\xff'));
  EXPECT_TRUE(tall.truncated);
  // The image has 0xc8 = 200 rows, so exactly half fits. Full ink height shows the rows up to the
  // limit are drawn rather than the whole image being dropped.
  EXPECT_EQ(tall.height, 100);
  EXPECT_EQ(ink_box(tall).height(), 100);

  // The same line printed without feeding, again and again, stops once the
  // drawing budget is spent instead of running for ever.
  std::string overprint;
  for (int i = 0; i < 2000; ++i) overprint += "\x1d!\x77WWW\x1bJ\x00";
  Options small_budget;
  small_budget.pixel_budget = 200'000;
  const Preview p = Renderer(small_budget).render(overprint);
  EXPECT_TRUE(has_note(p, "overprints too much")) << notes_of(p);
  EXPECT_FALSE(p.truncated);
}

TEST(PreviewFonts, MissingFontDrawsBoxesAndSaysSo) {
  Options options;
  // Uses its own Renderer, as the shared one has already been set up with the default font
  // directory.
  options.font_dir = "/nonexistent/fonts";
  Renderer renderer(options);
  const Preview p = renderer.render("AB \n");
  // The transcript comes from the bytes and not from the glyphs, so it stays right without a font.
  EXPECT_EQ(p.transcript, "AB\n");
  EXPECT_TRUE(has_note(p, "font not found")) << notes_of(p);
  // Two outlined boxes; the blank stays blank.
  const Box ink = ink_box(p);
  EXPECT_EQ(ink.x0, 1);
  // Each box spans dots 1 to 10 of its 12-dot cell. B's cell starts at 12, so its right edge is at
  // 22; ink further right would mean that the blank got a box too.
  EXPECT_EQ(ink.x1, 12 + 10);
}

TEST(PreviewOptions, OutOfRangeRefused) {
  for (int dots : {0, 7, 4097}) {
    Options options;
    options.dots = dots;
    // The constructor itself must refuse the value. The braces matter: Renderer(options) as a
    // statement would declare a new variable named options and never pass the value in.
    EXPECT_THROW(Renderer{options}, Error) << dots;
  }
  Options wide;
  wide.dots = 576;
  Renderer renderer(wide);
  // 48 characters of 12 dots fill 576 dots exactly, so a line that still wrapped at the default 42
  // columns would show up in the transcript.
  const Preview p = renderer.render(std::string(48, 'x') + "\n");
  EXPECT_EQ(p.width, 576);
  EXPECT_EQ(p.transcript, std::string(48, 'x') + "\n");
}

}  // namespace
}  // namespace tillport::escpos_preview
