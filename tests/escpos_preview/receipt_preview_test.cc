// Whole receipts from markup through the encoder into the preview: the
// text read back from the transcript, the bar codes and QR codes read back
// from the PNG by a real scanner program, and images dot for dot.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "base/error.h"
#include "escpos/commands.h"
#include "escpos/escpos_printer.h"
#include "escpos/qr.h"
#include "escpos/raster.h"
#include "escpos_preview/png.h"
#include "escpos_preview/preview_support.h"
#include "receipt_layout/image.h"
#include "receipt_layout/test_images.h"
#include "support/browser_receipt.h"

namespace tillport::escpos_preview {
namespace {

using testing::Box;
using testing::encoded_receipt;
using testing::ink_box;
using testing::read_fixture;
using testing::render;

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(ReceiptPreview, ClientReceiptPrintsItsText) {
  const std::string markup = read_fixture("client-receipt.xml");
  ASSERT_FALSE(markup.empty());
  const Preview p = render(encoded_receipt(markup));
  EXPECT_TRUE(p.notes.empty()) << p.notes.front();
  EXPECT_FALSE(p.truncated);
  EXPECT_EQ(p.width, 512);

  // Line by line as printed, accents and euro signs decoded back from the
  // code pages the encoder chose.
  EXPECT_EQ(p.transcript, read_fixture("client-receipt.txt"));
  EXPECT_NE(p.transcript.find("Caf\xc3\xa9 du Port\n"), std::string::npos);
  EXPECT_NE(p.transcript.find("P\xc3\xaa"
                              "cheurs"),
            std::string::npos);
  EXPECT_NE(p.transcript.find("Galette compl\xc3\xa8te\n"), std::string::npos);
  EXPECT_EQ(count(p.transcript, "\xe2\x82\xac"), 4u);

  // The image ends with the cut: ink above, the torn edge last.
  const Box ink = ink_box(p);
  ASSERT_FALSE(ink.empty());
  EXPECT_LT(ink.y1, p.height - 64);
  EXPECT_FALSE(ink_box(p, p.height - 14, p.height, 200).empty());
}

// The scanner's reading of one kind of symbol in a PNG, one result a line.
std::multiset<std::string> scan(const std::filesystem::path& png, const std::string& kind) {
  const std::string command = "zbarimg -q --raw -Sdisable -S" + kind + ".enable -S" + kind +
                              ".binary '" + png.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  std::multiset<std::string> results;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    results.insert(out.substr(start, end - start));
  }
  if (start < out.size()) results.insert(out.substr(start));
  return results;
}

bool have_scanner() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

TEST(ReceiptPreview, BarcodesAndQrCodesScanBack) {
  if (!have_scanner()) GTEST_SKIP() << "zbarimg not installed (zbar-tools; scripts/install-deps)";
  // The client's receipt with the symbols a shop adds at its foot: the
  // product's EAN-13, the order reference as CODE128, and QR codes both as
  // the printer's own symbol and as a drawn image, one of them in UTF-8.
  const std::string link = "https://shop.example/r/00017-002-0031?t=21.10";
  const std::string utf8 = "Re\xc3\xa7u 00017 \xe2\x82\xac 21,10";
  std::string markup = read_fixture("client-receipt.xml");
  const std::string foot =
      "<barcode encoding='EAN13'>3017620422003</barcode>"
      "<barcode encoding='CODE128'>Order 00017-002-0031</barcode>"
      "<qr native='true'>" +
      link +
      "</qr><br/>"
      "<qr size='4'>" +
      utf8 + "</qr></receipt>";
  markup.replace(markup.rfind("</receipt>"), 10, foot);

  const Preview p = render(encoded_receipt(markup));
  EXPECT_TRUE(p.notes.empty()) << p.notes.front();
  test_support::TempDir dir;
  const auto file = dir.path() / "receipt.png";
  test_support::write_file(file, encode_png(p.width, p.height, p.pixels));

  EXPECT_EQ(scan(file, "ean13"), std::multiset<std::string>{"3017620422003"});
  EXPECT_EQ(scan(file, "code128"), std::multiset<std::string>{"Order 00017-002-0031"});
  EXPECT_EQ(scan(file, "qrcode"), (std::multiset<std::string>{link, utf8}));
  // The bar codes' human-readable lines are printed text too.
  EXPECT_NE(p.transcript.find("\n3017620422003\n"), std::string::npos);
  EXPECT_NE(p.transcript.find("\nOrder 00017-002-0031\n"), std::string::npos);
}

// --- Image receipts ------------------------------------------------------------

struct ImageCase {
  const char* name;
  // ESC a before the image, or -1 for the image receipt's own markup.
  int justification;
  int width;
  int height;
  int expected_left;  // after scaling to the paper
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageReceipt : public ::testing::TestWithParam<ImageCase> {};

// Grey ramps with noise: every dithered dot depends on the image.
receipt_layout::Image test_image(int width, int height) {
  receipt_layout::Image image{width, height, {}};
  image.luma.resize(static_cast<std::size_t>(width) * height);
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int ramp = (x * 255 / width + y * 255 / height) / 2;
      image.luma[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(
          std::clamp(ramp + static_cast<int>(random() % 61) - 30, 0, 255));
    }
  }
  return image;
}

TEST_P(ImageReceipt, RasterReproducedDotForDot) {
  const ImageCase& c = GetParam();
  const receipt_layout::Image source = test_image(c.width, c.height);
  const std::string png = encode_png(source.width, source.height, source.luma);
  std::string bytes;
  if (c.justification < 0) {
    // As the driver builds the image receipt.
    bytes = encoded_receipt("<img src=\"data:image/png;base64, " +
                            receipt_layout::testing::encode_base64(png) + "\"/>");
  } else {
    escpos::StringSink sink;
    escpos::EscposPrinter printer(sink);
    printer.raw(escpos::commands::select_justification(c.justification));
    printer.image(receipt_layout::decode_image(png));
    printer.cut(false);
    bytes = sink.bytes();
  }

  const escpos::Bitmap expected = escpos::dither(escpos::scale_to_width(source, 512));
  const Preview p = render(bytes);
  EXPECT_TRUE(p.notes.empty()) << p.notes.front();
  ASSERT_GE(p.height, expected.height);

  int wrong = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int ix = x - c.expected_left;
      const bool inside = ix >= 0 && ix < expected.width;
      const bool ink = p.pixels[static_cast<std::size_t>(y) * p.width + x] == 0;
      const bool white = p.pixels[static_cast<std::size_t>(y) * p.width + x] == 255;
      if (inside ? (expected.black(ix, y) ? !ink : !white) : !white) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  // Below it, only the cut.
  EXPECT_TRUE(ink_box(p, expected.height, p.height).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ImageReceipt,
    ::testing::Values(ImageCase{"ImageReceipt", -1, 300, 130, 0},
                      // The printer centres the whole bytes of a row: 304 dots.
                      ImageCase{"Centred", 1, 301, 77, (512 - 304) / 2},
                      ImageCase{"Right", 2, 64, 64, 512 - 64},
                      ImageCase{"WiderThanThePaperScaledDown", -1, 576, 1200, 0}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// --- PNG ---------------------------------------------------------------------------

TEST(PreviewPng, DecodesToTheSamePixels) {
  const receipt_layout::Image image = test_image(37, 23);
  const receipt_layout::Image back =
      receipt_layout::decode_image(encode_png(image.width, image.height, image.luma));
  EXPECT_EQ(back.width, 37);
  EXPECT_EQ(back.height, 23);
  EXPECT_EQ(back.luma, image.luma);

  // No rows: one white row, since PNG has no empty image.
  const receipt_layout::Image blank = receipt_layout::decode_image(encode_png(5, 0, {}));
  EXPECT_EQ(blank.height, 1);
  EXPECT_EQ(blank.luma, std::vector<std::uint8_t>(5, 255));

  EXPECT_THROW(encode_png(5, 2, std::vector<std::uint8_t>(9)), Error);
  EXPECT_THROW(encode_png(0, 0, {}), Error);
}

// --- Receipts the browser drew --------------------------------------------------

// The client's receipt as its browser sends it: type, rules and a QR code
// at 3 dots a module, anti-aliased, as a JPEG. Printed as the driver prints
// it (thresholded, since it holds no flat grey) the code scans back; the
// dithered print of the same picture is kept beside it to compare.
TEST(ReceiptPreview, BrowserDrawnReceiptPrintsCrispAndItsQrCodeScansBack) {
  if (!have_scanner()) GTEST_SKIP() << "zbarimg not installed (zbar-tools; scripts/install-deps)";
  const std::string link = "https://shop.example/pos/ticket/00042-007-0012?access=7f3a9c";
  const escpos::Bitmap qr = escpos::qr_bitmap(link, 1, 1, 2, 512);
  test_support::Symbol symbol{qr.width, {}};
  for (int y = 0; y < qr.height; ++y) {
    for (int x = 0; x < qr.width; ++x) symbol.black.push_back(qr.black(x, y));
  }
  const test_support::GreyPicture drawn = test_support::browser_receipt(512, 900, symbol, 3);
  const receipt_layout::Image image = receipt_layout::decode_image(
      receipt_layout::testing::jpeg_bytes(drawn.width, drawn.height, 1, drawn.luma));
  ASSERT_FALSE(escpos::has_flat_grey(image));

  const auto print = [&](bool as_receipt) {
    escpos::StringSink sink;
    escpos::EscposPrinter printer(sink);
    if (as_receipt) {
      printer.receipt_image(image);
    } else {
      printer.image(image);  // dithered, as markup images are
    }
    printer.cut(false);
    return render(sink.bytes());
  };
  const Preview crisp = print(true);
  const Preview dithered = print(false);
  EXPECT_TRUE(crisp.notes.empty()) << crisp.notes.front();
  test_support::TempDir dir;
  const auto crisp_png = dir.path() / "thresholded.png";
  const auto dithered_png = dir.path() / "dithered.png";
  test_support::write_file(crisp_png, encode_png(crisp.width, crisp.height, crisp.pixels));
  test_support::write_file(dithered_png,
                           encode_png(dithered.width, dithered.height, dithered.pixels));
  EXPECT_EQ(scan(crisp_png, "qrcode"), std::multiset<std::string>{link});

  // Crisp: no lone dots in the paper around the type, where dithering
  // scatters the grey fringe of every stroke.
  const auto lone_dots = [](const Preview& p) {
    long lone = 0;
    for (int y = 1; y + 1 < p.height; ++y) {
      for (int x = 1; x + 1 < p.width; ++x) {
        const auto ink = [&](int px, int py) { return p.pixels[py * p.width + px] < 128; };
        if (ink(x, y) && !ink(x - 1, y) && !ink(x + 1, y) && !ink(x, y - 1) && !ink(x, y + 1)) {
          ++lone;
        }
      }
    }
    return lone;
  };
  EXPECT_EQ(lone_dots(crisp), 0);
  EXPECT_GT(lone_dots(dithered), 1000);
  if (const char* keep = std::getenv("TILLPORT_KEEP_PREVIEWS")) {
    std::filesystem::copy_file(crisp_png, std::filesystem::path(keep) / "browser-thresholded.png",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dithered_png, std::filesystem::path(keep) / "browser-dithered.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// A receipt narrower than the paper is centred on it.
TEST(ReceiptPreview, BrowserDrawnReceiptNarrowerThanThePaperIsCentred) {
  const test_support::GreyPicture drawn = test_support::browser_receipt(384, 400);
  const receipt_layout::Image image{drawn.width, drawn.height, drawn.luma};
  escpos::StringSink sink;
  escpos::EscposPrinter printer(sink);
  printer.receipt_image(image);
  const Preview p = render(sink.bytes());
  const Box ink = ink_box(p);
  ASSERT_FALSE(ink.empty());
  // The picture's own margins are 24 dots; it sits (512 - 384) / 2 in.
  EXPECT_NEAR(ink.x0, 64 + 24, 3);
  EXPECT_NEAR(p.width - 1 - ink.x1, 64 + 24, 3);
}

}  // namespace
}  // namespace tillport::escpos_preview
