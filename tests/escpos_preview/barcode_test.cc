// Bar codes (GS k) in the preview: the data a printer takes is drawn with
// its human-readable line, the data it refuses leaves a note and no ink,
// and no job can make the bar code library write outside its memory (the
// fuzzer's finds, kept in its corpus, replayed here).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "escpos_preview/preview_support.h"
#include "support/temp_dir.h"

namespace tillport::escpos_preview {
namespace {

using namespace std::string_literals;
using testing::ink_box;
using testing::render;

std::string notes_of(const Preview& p) {
  std::string out;
  for (const auto& note : p.notes) out += "[" + note + "] ";
  return out;
}

bool has_note(const Preview& p, std::string_view text) {
  return std::any_of(p.notes.begin(), p.notes.end(),
                     [&](const std::string& note) { return note.find(text) != std::string::npos; });
}

// GS k in function B (length byte) or A (NUL-terminated), with the HRI
// printed below.
std::string function_b(int m, const std::string& data) {
  return "\x1dH\x02\x1dk"s + static_cast<char>(m) + static_cast<char>(data.size()) + data;
}
std::string function_a(int m, const std::string& data) {
  return "\x1dH\x02\x1dk"s + static_cast<char>(m) + data + '\0';
}

// --- The fuzzer's finds ----------------------------------------------------------

struct SeedCase {
  const char* name;  // file in tests/fuzz/seeds/escpos_preview
  // Human-readable lines of the bar codes the job holds that a printer
  // prints, in order.
  std::vector<std::string> printed;
};

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class PreviewFuzzFinds : public ::testing::TestWithParam<SeedCase> {};

// Each job holds an EAN-13 with a "+" among its digits (which the bar code
// library took for an add-on and overran its bitmap with, at the low
// height it was asked for), around CODE128 bar codes and a QR code.
TEST_P(PreviewFuzzFinds, EanWithAPlusRefusedAndTheRestDrawn) {
  const SeedCase& c = GetParam();
  const std::string bytes = test_support::read_file(std::filesystem::path(TILLPORT_SOURCE_DIR) /
                                                    "tests/fuzz/seeds/escpos_preview" / c.name);
  ASSERT_FALSE(bytes.empty());
  const Preview p = render(bytes);
  EXPECT_TRUE(has_note(p, "bar code not printed: only digits make this bar code type"))
      << notes_of(p);
  std::size_t at = 0;
  for (const std::string& line : c.printed) {
    at = p.transcript.find(line + "\n", at);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << p.transcript;
  }
  EXPECT_FALSE(ink_box(p).empty());
}

INSTANTIATE_TEST_SUITE_P(Corpus, PreviewFuzzFinds,
                         ::testing::Values(SeedCase{"use-after-free", {"Order 34", "Order 34"}},
                                           SeedCase{"zint-overflow", {"Order 17"}}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// --- What each bar code type takes -------------------------------------------------

struct BarcodeCase {
  const char* name;
  std::string bytes;
  // The human-readable line when the printer prints it; empty: refused,
  // with a note containing `refusal`.
  std::string hri;
  std::string refusal;
};

void PrintTo(const BarcodeCase& c, std::ostream* os) { *os << c.name; }

class PreviewBarcodeData : public ::testing::TestWithParam<BarcodeCase> {};

TEST_P(PreviewBarcodeData, PrintedOrRefusedAsThePrinterDoes) {
  const BarcodeCase& c = GetParam();
  const Preview p = render(c.bytes);
  if (c.hri.empty()) {
    ASSERT_EQ(p.notes.size(), 1u) << notes_of(p);
    EXPECT_EQ(p.notes[0].rfind("bar code not printed: ", 0), 0u) << notes_of(p);
    EXPECT_NE(p.notes[0].find(c.refusal), std::string::npos) << notes_of(p);
    EXPECT_TRUE(ink_box(p).empty());
    EXPECT_EQ(p.transcript, "");
  } else {
    EXPECT_TRUE(p.notes.empty()) << notes_of(p);
    EXPECT_EQ(p.transcript, c.hri + "\n");
    EXPECT_GE(ink_box(p).height(), 162);
  }
}

const std::string k255(255, '1');

INSTANTIATE_TEST_SUITE_P(
    Types, PreviewBarcodeData,
    ::testing::Values(
        // EAN and UPC: digits only, in the lengths the printer takes; the
        // check digit is added when left out and refused when wrong.
        BarcodeCase{"Ean13WithItsCheckDigit", function_b(67, "3017620422003"), "3017620422003", ""},
        BarcodeCase{"Ean13CheckDigitAdded", function_b(67, "301762042200"), "3017620422003", ""},
        BarcodeCase{"Ean13FunctionA", function_a(2, "3017620422003"), "3017620422003", ""},
        BarcodeCase{"Ean13TooShort", function_b(67, "30176204220"), "", "wrong number of digits"},
        BarcodeCase{"Ean13TooLong", function_b(67, "30176204220031"), "", "wrong number of digits"},
        BarcodeCase{"Ean13WithAddOn", function_b(67, "30176204220+3"), "", "only digits"},
        BarcodeCase{"Ean13AddOnFunctionA", function_a(2, "301762042+003"), "", "only digits"},
        BarcodeCase{"Ean8", function_b(68, "9638507"), "96385074", ""},
        BarcodeCase{"Ean8WithAddOn", function_b(68, "1234+12"), "", "only digits"},
        BarcodeCase{"UpcA", function_b(65, "03600029145"), "036000291452", ""},
        BarcodeCase{"UpcAWithAddOn", function_b(65, "0360002+1452"), "", "only digits"},
        BarcodeCase{"UpcE", function_b(66, "0123456"), "01234565", ""},
        BarcodeCase{"UpcEWithAddOn", function_b(66, "01+2345"), "", "only digits"},
        BarcodeCase{"UpcENumberSystemOtherThanZero", function_b(66, "1123456"), "",
                    "UPC-E must start with 0"},
        BarcodeCase{"UpcESixDigitsOnlyInFunctionB", function_a(1, "123456"), "",
                    "wrong number of digits"},
        // The other linear types: their character sets.
        BarcodeCase{"Code39", "\x1dw\x02"s + function_b(69, "AB-12 $/+%."), "AB-12 $/+%.", ""},
        BarcodeCase{"Code39StartAndStopDropped", function_b(69, "*ABC*"), "ABC", ""},
        BarcodeCase{"Code39StarInside", function_b(69, "A*B"), "", "a character CODE39 lacks"},
        BarcodeCase{"Code39LowerCase", function_b(69, "abc"), "", "a character CODE39 lacks"},
        BarcodeCase{"Itf", function_b(70, "1234"), "1234", ""},
        BarcodeCase{"ItfOddDigits", function_b(70, "123"), "", "even number of digits"},
        BarcodeCase{"ItfLetters", function_b(70, "12AB"), "", "only digits"},
        BarcodeCase{"Codabar", function_b(71, "a40156b"), "A40156B", ""},
        BarcodeCase{"CodabarWithoutStartAndStop", function_b(71, "40156"), "",
                    "starts and ends with A to D"},
        BarcodeCase{"CodabarLetterInside", function_b(71, "A40C56B"), "",
                    "a character CODABAR lacks"},
        BarcodeCase{"Code93", function_b(72, "TEST93"), "TEST93", ""},
        BarcodeCase{"Code93ByteAbove127", function_b(72, "T\xc9ST"), "", "above 127"},
        BarcodeCase{"Code128", function_b(73, "{BNo 17"), "No 17", ""},
        BarcodeCase{"Code128SetC", function_b(73, "{C\x0c\x22\x38"), "123456", ""},
        BarcodeCase{"Code128WithoutCodeSet", function_b(73, "No 17"), "", "starts with a code set"},
        BarcodeCase{"Code128ByteAbove127", function_b(73, "{BN\xb0"), "", "above 127"},
        // Function A has no length byte: a printer's bound holds there too.
        BarcodeCase{"FunctionAPast255Bytes", function_a(5, k255 + "1"), "",
                    "more data than a bar code holds"},
        BarcodeCase{"Empty", function_b(69, ""), "", "empty bar code"}),
    [](const ::testing::TestParamInfo<BarcodeCase>& info) { return std::string(info.param.name); });

// --- GS h, GS w and GS H at their bounds ----------------------------------------------

struct GeometryCase {
  const char* name;
  std::string settings;
  int module;  // dots per module
  int bars;    // dots of the bars' height
  bool hri_above;
  bool hri_below;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class PreviewBarcodeGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Only the symbology and the data go to the bar code library; height,
// module width and the HRI are the preview's own drawing, and at their
// bounds the EAN-13 takes exactly the paper they say.
TEST_P(PreviewBarcodeGeometry, BarsAndHriTakeTheirDots) {
  const GeometryCase& c = GetParam();
  const Preview p = render(c.settings + "\x1dk\x43\x0d"s + "3017620422003");
  EXPECT_TRUE(p.notes.empty()) << notes_of(p);
  const int hri_rows = 24 + 2;
  EXPECT_EQ(p.height, c.bars + (c.hri_above ? hri_rows : 0) + (c.hri_below ? hri_rows : 0));
  // The bars: 95 modules from the first guard bar to the last.
  const int top = c.hri_above ? hri_rows : 0;
  const testing::Box bars = ink_box(p, top, top + c.bars);
  EXPECT_EQ(bars.width(), 95 * c.module);
  EXPECT_EQ(bars.height(), c.bars);
  EXPECT_EQ(p.transcript, std::string(c.hri_above ? "3017620422003\n" : "") +
                              (c.hri_below ? "3017620422003\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PreviewBarcodeGeometry,
    ::testing::Values(
        GeometryCase{"Defaults", "", 3, 162, false, false},
        GeometryCase{"LowestAndNarrowest", "\x1dh\x01\x1dw\x01"s, 1, 1, false, false},
        GeometryCase{"HighestAndWidestThatFits", "\x1dh\xff\x1dw\x05", 5, 255, false, false},
        GeometryCase{"HeightZeroIgnored", "\x1dh\x00"s, 3, 162, false, false},
        GeometryCase{"WidthSevenIgnored", "\x1dw\x07", 3, 162, false, false},
        GeometryCase{"HriBothSidesOfOneDotBars", "\x1dh\x01\x1dH\x03", 3, 1, true, true},
        GeometryCase{"HriAboveAsDigit", "\x1dH\x31", 3, 162, true, false}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tillport::escpos_preview
