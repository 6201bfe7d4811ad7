#include "receipt_layout/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "receipt_layout/image_cache.h"
#include "receipt_layout/recording_printer.h"
#include "receipt_layout/test_images.h"
#include "support/fixtures.h"

namespace tillport::receipt_layout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_literals;
using test_support::read_fixture;
using testing::data_source;
using testing::RecordingPrinter;
using testing::white_png;

std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2500";
  return out;
}

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The style command string of the defaults with `styles` on top.
std::string style_of(const StyleMap& styles) {
  RecordingPrinter printer;
  StyleStack stack(printer);
  stack.push(styles);
  return stack.to_escpos();
}

struct Job {
  RecordingPrinter printer;
  std::vector<std::string> warnings;

  explicit Job(int columns_a = 42, int columns_b = 56) : printer(columns_a, columns_b) {}

  void run(std::string_view markup) {
    Layout(markup).format(printer, [this](std::string_view w) { warnings.emplace_back(w); });
  }
};

std::string visible(std::string_view markup) {
  Job job;
  job.run(markup);
  return job.printer.visible();
}

struct TextCase {
  const char* name;
  std::string markup;
  std::string expected;
};

class LayoutTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(LayoutTextTest, Prints) { EXPECT_EQ(visible(GetParam().markup), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Spacing, LayoutTextTest,
    ::testing::Values(
        TextCase{"InlineBetweenText", "<p>Hello<b>World</b>!</p>", "Hello World !\n"},
        TextCase{"SourceWhitespaceIsNotKept", "<p>Hello   <b>\n World </b>   !</p>",
                 "Hello World !\n"},
        TextCase{"AdjacentInlines", "<p><b>A</b><b>B</b></p>", "A  B \n"},
        TextCase{"WhitespaceOnlyBlock", "<p>  \n\t </p>", ""},
        TextCase{"BlockInBlock", "<div>X<p>A</p>Y</div>", "X\nA\nY\n"},
        TextCase{"EmptyBlocksPrintNothing", "<div><div/><p> </p><section/></div>", ""},
        TextCase{"TwoBreaks", "<p>text<br/><br/></p>", "text\n\n"},
        TextCase{"RootTextBetweenBreaks", "<receipt><br/>\n  Merci !\n  <br/></receipt>",
                 "\nMerci !\n"},
        TextCase{"PreEndingWithLineFeed", "<pre>a\n</pre>", "a\n\n"},
        TextCase{"PreKeepsWhitespace", "<div><pre>  a  b\n\tc</pre></div>", "  a  b\n\tc\n"},
        TextCase{"PreIgnoresChildren", "<pre>a<b>x</b>b</pre>", "a\n"},
        TextCase{"UnknownTagDropped", "<p>a<foo>content<b>x</b></foo>tail</p>", "a tail\n"},
        TextCase{"TagsAreCaseSensitive", "<p>a<B>x</B>b</p>", "a b\n"},
        TextCase{"LiOutsideList", "<li>x</li>", "x\n"},
        TextCase{"LeftRightOutsideLine", "<p><left>l</left><right>r</right></p>", "l  r \n"},
        TextCase{"ValueInText", "<p>Total: <value>3</value></p>", "Total: 3.00 \n"},
        TextCase{"ValueOwnAttributes",
                 "<p><value value-decimals='1' value-symbol='€' value-thousands-separator='.' "
                 "value-decimals-separator=','>1234.56</value></p>",
                 "1.234,6€ \n"},
        TextCase{"ValueInheritedStyles",
                 "<div value-autoint='on' value-width='5'><value>12<b>ignored</b></value></div>",
                 "   12 \n"},
        TextCase{"ValueSymbolBefore",
                 "<p value-symbol='$' value-symbol-position='before' value-width='6'>"
                 "<value>1.5</value></p>",
                 "$  1.50 \n"},
        TextCase{"NegativeDecimalsFormatWithNone", "<p value-decimals='-3'><value>7.5</value></p>",
                 "8 \n"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Rules, LayoutTextTest,
    ::testing::Values(
        TextCase{"FullWidth", "<hr/>", rule(42) + "\n"},
        TextCase{"DoubleSizeHalves", "<h1><hr/></h1>", rule(21) + "\n"},
        TextCase{"DoubleWidthHalves", "<hr size='double-width'/>", rule(21) + "\n"},
        TextCase{"DoubleHeightKeeps", "<hr size='double-height'/>", rule(42) + "\n"},
        TextCase{"OddWidthRoundsDown", "<hr width='41' size='double'/>", rule(20) + "\n"},
        TextCase{"FontBColumns", "<em><hr/></em>", rule(56) + "\n"},
        TextCase{"ZeroWidthPrintsNothing", "<p><hr width='0'/>b</p>", "b\n"},
        TextCase{"NegativeWidthPrintsNothing", "<hr width='-3'/>", ""},
        TextCase{"StartsAFreshLine", "<p>a<hr width='3'/>b</p>", "a\n" + rule(3) + "\nb\n"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lines, LayoutTextTest,
    ::testing::Values(
        TextCase{"TotalAndValue",
                 "<line><left>Total</left><right><value>12.5</value></right></line>",
                 "Total" + spaces(31) + "12.50 \n"},
        TextCase{"DoubleSize",
                 "<line size='double'><left>Total</left><right><value>12.5</value></right></line>",
                 "Total" + spaces(10) + "12.50 \n"},
        TextCase{"Empty", "<line/>", spaces(42) + "\n"},
        TextCase{"ZeroWidth", "<p>a<line width='0'/>b</p>", "a\nb\n"},
        TextCase{"LeftAfterRightJoinsTheRight",
                 "<line width='10'><right>r</right><left>l</left></line>", spaces(7) + "r l\n"},
        TextCase{"LongLeftIsCut",
                 "<line><left>" + std::string(50, 'x') + "</left><left>more</left></line>",
                 std::string(21, 'x') + spaces(21) + "\n"},
        TextCase{"OnlyLeftAndRightChildrenCount",
                 "<line>own<p>para</p><left>l</left>tail<right>r</right>end</line>",
                 "l" + spaces(40) + "r\n"},
        TextCase{"Indent", "<line indent='2' width='20'><left>a</left><right>b</right></line>",
                 spaces(4) + "a" + spaces(14) + "b\n"},
        TextCase{"IndentTruncated", "<line indent='1.9' width='6'><left>a</left></line>",
                 "  a   \n"},
        TextCase{"Ratio",
                 "<line width='10' line-ratio='0.3'><left>abcdef</left>"
                 "<right>1234567890</right></line>",
                 "abc1234567\n"},
        TextCase{"FontBInsideEm", "<em><line><left>a</left></line></em>", "a" + spaces(55) + "\n"},
        TextCase{"NestedElementsCollectIntoTheLine",
                 "<line width='20'><left><b>x</b><span>y<em>z</em></span></left></line>",
                 "x  y z" + spaces(14) + "\n"},
        TextCase{"StartsAFreshLine", "<p>a<line width='3'/>b</p>", "a\n   \nb\n"},
        TextCase{"NestingLevelAddsToIndent", "<ul><line width='10'><left>a</left></line></ul>",
                 "  a       \n"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string ordered(int count) {
  std::string markup = "<ol>";
  for (int i = 0; i < count; ++i)
    markup += "<li>" + std::string(1, static_cast<char>('a' + i)) + "</li>";
  return markup + "</ol>";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LayoutTextTest,
    ::testing::Values(
        TextCase{"Bullets", "<ul><li>one</li><li>two</li></ul>", " - one\n - two\n"},
        TextCase{"ListInListIsIndented", "<ul><li>a</li><ul><li>b</li></ul></ul>",
                 " - a\n   - b\n"},
        TextCase{"ListInItemIsNot", "<ul><li>a<ul><li>b</li></ul></li></ul>", " - a\n - b\n"},
        TextCase{"TabWidth", "<ul tabwidth='4'><ul><li>b</li></ul></ul>", "     - b\n"},
        TextCase{"EmptyItemKeepsTheLine", "<ul><li/><li>x</li></ul>", " -  - x\n"},
        TextCase{"CustomBullet", "<ul bullet='• '><li>a</li></ul>", "• a\n"},
        TextCase{"TextAndTailsIgnored", "<ul>own<li>a</li>tail</ul>", " - a\n"},
        TextCase{"NonItemsGetNoBullet", "<ul><p>x</p><li>a</li></ul>", "x\n - a\n"},
        TextCase{"Numbers", ordered(3), " 1) a\n 2) b\n 3) c\n"},
        TextCase{"NumberColumnCountsAllChildren", "<ol><p>x</p><li>a</li><li>b</li></ol>",
                 "x\n 1) a\n 2) b\n"},
        TextCase{"NestedNumbers", "<ol><ol><li>a</li></ol></ol>", "   1) a\n"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PrinterElements, LayoutTextTest,
    ::testing::Values(
        TextCase{"Barcode", "<p>a<barcode encoding='EAN13'> 0123 456\n789 </barcode>b</p>",
                 "a\n[barcode EAN13 0123 456 789]b\n"},
        TextCase{"BarcodeWithoutEncoding", "<p>a<barcode>123</barcode>b</p>", "a b\n"},
        TextCase{"QrDefaults", "<qr>hello</qr>", "[qr 0 3 2 image left bitImageRaster|hello]"},
        TextCase{"QrAttributes",
                 "<qr ec='3' size='4' model='1' center='false' native='0' impl='graphics'> x </qr>",
                 "[qr 3 4 1 native center graphics| x ]"},
        TextCase{"QrEmptyFlags", "<qr center='' native=''>x</qr>",
                 "[qr 0 3 2 image left bitImageRaster|x]"},
        TextCase{"QrStartsAFreshLine", "<p>a<qr>x</qr>b</p>",
                 "a\n[qr 0 3 2 image left bitImageRaster|x]b\n"},
        TextCase{"CutsAndDrawerLeaveTheLineAlone", "<p>a<cut/>b<partialcut/>c<cashdraw/></p>",
                 "a[cut full] b[cut partial] c[cashdraw 2][cashdraw 5] \n"},
        TextCase{"ImageWithoutData", "<p>a<img src='logo.png'/><img/>b</p>", "a  b\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layout, TwelveNumberedItemsAlignTheirText) {
  const std::string out = visible(ordered(12));
  EXPECT_THAT(out, HasSubstr(" 1)  a\n"));
  EXPECT_THAT(out, HasSubstr(" 9)  i\n"));
  EXPECT_THAT(out, HasSubstr(" 10) j\n"));
  EXPECT_THAT(out, HasSubstr(" 12) l\n"));
}

TEST(Layout, BulletsAreCharactersForTheTextOperation) {
  Job job;
  job.run("<ul bullet='• '><li>a</li></ul>");
  const auto& events = job.printer.events;
  const auto bullet =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.data == "• "; });
  ASSERT_NE(bullet, events.end());
  EXPECT_EQ(bullet->kind, testing::Event::Kind::kText);
  // The item's style is sent just before its prefix.
  EXPECT_EQ(std::prev(bullet)->data, style_of({}));
}

TEST(Layout, SingleImageRootPrintsOnlyTheImage) {
  Job job;
  job.run("<img src='" + data_source(white_png(5, 3)) + "'/>");
  EXPECT_EQ(job.printer.output(), std::string(kPaperRoll) + style_of({}) + "[image 5x3]");
}

TEST(Layout, FormatSendsPaperTypeThenDefaultStyles) {
  Job job;
  job.run("<receipt/>");
  EXPECT_EQ(job.printer.output(), std::string(kPaperRoll) + style_of({}) + style_of({}));
}

TEST(Layout, RootAttributes) {
  struct Case {
    const char* attributes;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"", std::string(kPaperRoll), ""},
      {"sheet='slip'", std::string(kPaperSlip), ""},
      {"sheet='Slip'", std::string(kPaperRoll), ""},
      {"cut='true'", std::string(kPaperRoll), "[cut full]"},
      {"cut='true' sheet='slip'", std::string(kPaperSlip), "\x0c"},
      {"cut='True'", std::string(kPaperRoll), ""},
      {"open-cashdrawer='true'", std::string(kPaperRoll), "[cashdraw 2][cashdraw 5]"},
      {"open-cashdrawer='1'", std::string(kPaperRoll), ""},
      {"open-cashdrawer='true' cut='true'", std::string(kPaperRoll),
       "[cashdraw 2][cashdraw 5][cut full]"},
  };
  for (const Case& c : cases) {
    Job job;
    const std::string markup = "<receipt "s + c.attributes + "><p>x</p></receipt>";
    job.run(markup);
    EXPECT_EQ(job.printer.output().substr(0, c.prefix.size()), c.prefix) << markup;
    EXPECT_EQ(job.printer.visible(), "x\n" + c.suffix) << markup;
    const Layout layout(markup);
    EXPECT_EQ(layout.slip_sheet_mode(), c.prefix == kPaperSlip) << markup;
  }
}

TEST(Layout, AnyRootElementRenders) {
  EXPECT_EQ(visible("<b>bold</b>"), "bold");
  EXPECT_EQ(visible("<line width='4'><left>a</left></line>"), "a   \n");
  EXPECT_EQ(visible("<unknown>text</unknown>"), "");
}

TEST(Layout, HeadingStyles) {
  struct Case {
    const char* markup;
    std::size_t index;  // among the style strings sent; 0 is the defaults
    std::string style;
  };
  const Case cases[] = {
      {"<h1>t</h1>", 1, style_of({{"bold", "on"}, {"size", "double"}})},
      {"<h1 bold='off'>t</h1>", 1, style_of({{"size", "double"}})},
      {"<h2>t</h2>", 1, style_of({{"size", "double"}})},
      {"<h3>t</h3>", 1, style_of({{"bold", "on"}, {"size", "double-height"}})},
      {"<h4>t</h4>", 1, style_of({{"size", "double-height"}})},
      {"<h5>t</h5>", 1, style_of({{"bold", "on"}})},
      {"<h4><h5>t</h5></h4>", 2, style_of({{"bold", "on"}, {"size", "double-height"}})},
      {"<h4><h5>t</h5></h4>", 3, style_of({{"size", "double-height"}})},
      {"<em>t</em>", 1, style_of({{"font", "b"}})},
      {"<b>t</b>", 1, style_of({{"bold", "on"}})},
      {"<p align='right' underline='double' color='red'>t</p>", 1,
       style_of({{"align", "right"}, {"underline", "double"}, {"color", "red"}})},
  };
  for (const Case& c : cases) {
    Job job;
    job.run(c.markup);
    const auto styles = job.printer.styles();
    ASSERT_GT(styles.size(), c.index) << c.markup;
    EXPECT_EQ(styles[0], style_of({}));
    EXPECT_EQ(styles[c.index], c.style) << c.markup << " #" << c.index;
    EXPECT_TRUE(job.warnings.empty()) << c.markup;
  }
}

TEST(Layout, TailPrintsInTheParentsStyle) {
  Job job;
  job.run("<p><b>x</b>y</p>");
  EXPECT_THAT(job.printer.styles(),
              ElementsAre(style_of({}), style_of({}), style_of({{"bold", "on"}}), style_of({})));
  EXPECT_EQ(job.printer.visible(), "x y\n");
}

TEST(Layout, InvalidStyleValueWarnsAndInherits) {
  Job job;
  job.run("<div align='center'><p align='middle' bold='ON'>x</p></div>");
  EXPECT_THAT(
      job.warnings,
      ElementsAre("WARNING: ESC/POS PRINTING: ignoring invalid value: middle for style: align",
                  "WARNING: ESC/POS PRINTING: ignoring invalid value: ON for style: bold"));
  EXPECT_EQ(job.printer.styles()[2], style_of({{"align", "center"}}));
}

TEST(Layout, QrSizeIsModuleSizeNotTextSize) {
  Job job;
  job.run("<qr size='4'>x</qr>");
  EXPECT_THAT(job.warnings,
              ElementsAre("WARNING: ESC/POS PRINTING: ignoring invalid value: 4 for style: size"));
  EXPECT_EQ(job.printer.styles().back(), style_of({}));
  EXPECT_EQ(job.printer.visible(), "[qr 0 4 2 image left bitImageRaster|x]");
}

TEST(Layout, WarningsOfUnknownTagsStillCount) {
  Job job;
  job.run("<p>a<foo bold='loud'>b</foo></p>");
  EXPECT_EQ(job.warnings.size(), 1u);
}

TEST(Layout, WithoutASinkWarningsAreDropped) {
  RecordingPrinter printer;
  Layout("<p bold='loud'>x</p>").format(printer);
  EXPECT_EQ(printer.visible(), "x\n");
}

TEST(Layout, PrinterElementsInsideALineComeBeforeIt) {
  Job job;
  job.run("<line width='6'><left>a<img src='" + data_source(white_png(2, 2)) +
          "'/><cut/></left><right><qr>q</qr></right></line>");
  EXPECT_EQ(job.printer.visible(),
            "[image 2x2][cut full][qr 0 3 2 image left bitImageRaster|q]a     \n");
}

TEST(Layout, ImagesAreDecodedOncePerSource) {
  ImageCache& cache = ImageCache::instance();
  const std::string src = data_source(white_png(9, 7)) + spaces(9);
  const std::size_t before = cache.entries();
  const std::string markup = "<receipt><img src='" + src + "'/></receipt>";
  Job first;
  first.run(markup);
  EXPECT_EQ(cache.entries(), before + 1);
  const auto image = Layout::get_base64_image(src);
  Job second;
  second.run(markup);
  EXPECT_EQ(cache.entries(), before + 1);
  EXPECT_EQ(Layout::get_base64_image(src), image);
  EXPECT_EQ(second.printer.visible(), "[image 9x7]");
  // A source one character longer is another image to decode.
  Job third;
  third.run("<receipt><img src='" + src + " '/></receipt>");
  EXPECT_EQ(cache.entries(), before + 2);
  EXPECT_NE(Layout::get_base64_image(src + " "), image);
}

TEST(Layout, AnySourceHoldingDataIsDecoded) {
  const std::string payload = testing::encode_base64(white_png(1, 2));
  EXPECT_EQ(visible("<img src='x-data:whatever," + payload + "'/>"), "[image 1x2]");
  EXPECT_EQ(visible("<img src='DATA:image/png;base64," + payload + "'/>"), "");
}

// A job that fails stops at the failing element: what was sent stays sent,
// nothing after it is printed, and neither the drawer nor the cut happen.
TEST(Layout, FailuresStopTheJobAtTheElement) {
  const std::string bad_image = data_source("not an image");
  const std::string huge_image = [] {
    std::string png = white_png(2, 2);
    png[16] = 0x7f;  // width 2^31 - 2^24 + 2
    return data_source(png);
  }();
  struct Case {
    std::string markup;
    const char* message;
  };
  const Case cases[] = {
      {"<value/>", "value is not a number"},
      {"<value>  </value>", "value is not a number"},
      {"<value>1,234.5</value>", "value is not a number: '1,234.5'"},
      {"<p width='40.5'/>", "cannot convert value: 40.5 for style: width"},
      {"<p width='40px'/>", "cannot convert value: 40px for style: width"},
      {"<p indent='x'/>", "cannot convert value: x for style: indent"},
      {"<p line-ratio=''/>", "for style: line-ratio"},
      {"<p value-decimals='two'/>", "for style: value-decimals"},
      {"<qr ec='x'>q</qr>", "qr attribute ec"},
      {"<qr size='1.5'>q</qr>", "qr attribute size"},
      {"<qr model='99999999999'>q</qr>", "qr attribute model"},
      {"<img src='data:image/png;base64,QUJ'/>", "incorrect padding"},
      {"<img src='" + bad_image + "'/>", "cannot decode image"},
      {"<img src='" + huge_image + "'/>", "cannot decode image"},
      {"<hr width='1000000000'/>", "value out of range: 1000000000 for style: width"},
      {"<p width='4097'/>", "value out of range"},
      {"<line line-ratio='inf'/>", "line-ratio is not a finite number"},
      {"<line indent='2049'/>", "line indentation beyond 4096"},
      {"<ul tabwidth='2100'><ul><ul><li>x</li></ul></ul></ul>", "list indentation beyond 4096"},
      {"<p value-thousands-separator='" + std::string(1000, '#') + "'><value>1e300</value></p>",
       "formatted value longer than"},
      {"<p value-decimals='5000'/>", "for style: value-decimals"},
      {"<p value-width='5000'/>", "for style: value-width"},
  };
  for (const Case& c : cases) {
    Job job;
    const std::string markup = "<receipt cut='true' open-cashdrawer='true'><p>before</p>" +
                               c.markup + "<p>after</p></receipt>";
    const std::string name = c.markup.substr(0, 80);
    try {
      job.run(markup);
      ADD_FAILURE() << "printed " << name;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << name;
    }
    const std::string out = job.printer.visible();
    EXPECT_EQ(out.substr(0, 7), "before\n") << name;
    EXPECT_EQ(out.find("after"), std::string::npos) << name;
    EXPECT_EQ(out.find("[c"), std::string::npos) << name;
  }
}

TEST(Layout, PrinterErrorsPropagate) {
  struct FailingPrinter : RecordingPrinter {
    void barcode(std::string_view, std::string_view) override { throw Error("bad EAN13 code"); }
  } printer;
  EXPECT_THROW(
      Layout("<receipt cut='true'><barcode encoding='EAN13'>x</barcode></receipt>").format(printer),
      Error);
  EXPECT_EQ(printer.visible(), "");
}

TEST(Layout, MalformedMarkupFailsBeforeAnythingIsPrinted) {
  for (const std::string markup :
       {"", "<receipt>", "<p>a &nbsp; b</p>", "<a/><b/>", "<p>x</p>trailing", "<p>\xff</p>"}) {
    EXPECT_THROW(Layout{markup}, Error) << markup;
  }
}

// `levels` elements nested, the innermost holding x.
std::string nested_divs(int levels) {
  std::string markup;
  for (int i = 0; i < levels; ++i) markup += "<div>";
  markup += "x";
  for (int i = 0; i < levels; ++i) markup += "</div>";
  return markup;
}

// A document nested as deep as allowed still renders; one level more, or
// far more, fails before anything is printed.
TEST(Layout, NestingRendersToTheBoundAndFailsPastIt) {
  EXPECT_EQ(visible(nested_divs(kMaxDepth)), "x\n");
  // Lists to the bound too: the renderer recurses through both.
  std::string lists;
  for (int i = 0; i < kMaxDepth / 2; ++i) lists += "<ul><li>";
  lists += "x";
  for (int i = 0; i < kMaxDepth / 2; ++i) lists += "</li></ul>";
  EXPECT_NE(visible(lists).find('x'), std::string::npos);
  for (const int levels : {kMaxDepth + 1, 10'000}) {
    SCOPED_TRACE(levels);
    Job job;
    try {
      job.run(nested_divs(levels));
      ADD_FAILURE() << "rendered";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("nested deeper than 256 levels"));
    }
    EXPECT_EQ(job.printer.visible(), "");
  }
}

TEST(Layout, StyleStackIsBalancedAfterAFailure) {
  RecordingPrinter printer;
  StyleStack style(printer);
  XmlSerializer serializer(printer);
  const Layout layout("<div bold='on'><p><value>x</value></p></div>");
  EXPECT_THROW(layout.print_elem(style, serializer, layout.root(), printer), Error);
  EXPECT_EQ(style.depth(), 1u);
  const Layout bad_style("<div bold='on'><p width='x'/></div>");
  EXPECT_THROW(bad_style.print_elem(style, serializer, bad_style.root(), printer), Error);
  EXPECT_EQ(style.depth(), 1u);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Layout, ClientReceiptFixture) {
  const std::string markup = read_fixture("client-receipt.xml");
  ASSERT_FALSE(markup.empty());
  Job job;
  job.run(markup);
  EXPECT_TRUE(job.warnings.empty());
  const std::vector<std::string> lines = lines_of(job.printer.visible());
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // width 40 from the root; order lines have a 0.6 ratio: 38 content
  // columns after the indent, 22 on the left, 16 on the right.
  EXPECT_TRUE(has("Café du Port"));
  EXPECT_TRUE(has("3 quai des Pêcheurs, 56100 Lorient"));
  EXPECT_TRUE(has("Galette complète" + spaces(24)));
  EXPECT_TRUE(has("  Discount: 10%" + spaces(25)));
  EXPECT_TRUE(has("  2 x 9.50 " + spaces(23) + "17.10 "));
  EXPECT_TRUE(has("  0.750 Litre(s) x 8.00 " + spaces(11) + "6.00 "));
  EXPECT_TRUE(has("Subtotal" + spaces(25) + "19.18 €"));
  EXPECT_TRUE(has(spaces(32) + "--------"));
  EXPECT_TRUE(has("        TOTAL" + spaces(20) + "21.10 €"));
  EXPECT_TRUE(has("Carte bancaire" + spaces(20) + "21.10 "));
  EXPECT_TRUE(has("Merci de votre visite !"));
  EXPECT_TRUE(has("Order 00017-002-0031"));
  for (const std::string& line : lines) {
    if (line.find("  ") != std::string::npos && line.find("Café") == std::string::npos) {
      // Every two-column line is exactly 40 characters wide.
      std::size_t chars = 0;
      for (const unsigned char c : line) chars += (c & 0xC0) != 0x80;
      EXPECT_EQ(chars, 40u) << line;
    }
  }
  // No cut, no drawer: the root asks for neither.
  EXPECT_EQ(job.printer.output().find("[c"), std::string::npos);
}

}  // namespace
}  // namespace tillport::receipt_layout
