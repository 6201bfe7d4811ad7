#include "escpos/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "escpos/byte_strings.h"
#include "escpos/escpos_printer.h"
#include "support/browser_receipt.h"

namespace tillport::escpos {
namespace {

using receipt_layout::Image;
using testing::bytes;
using testing::parse_raster;
using testing::RasterBand;
using testing::WritesSink;

Image uniform(int width, int height, std::uint8_t level) {
  Image image;
  image.width = width;
  image.height = height;
  image.luma.assign(static_cast<std::size_t>(width) * height, level);
  return image;
}

Image from_rows(int width, std::vector<std::uint8_t> luma) {
  Image image;
  image.width = width;
  image.height = static_cast<int>(luma.size()) / width;
  image.luma = std::move(luma);
  return image;
}

// A deterministic image with smooth gradients and fine texture, like a photo.
Image photo_like(int width, int height) {
  Image image = uniform(width, height, 0);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const double v =
          128 + 90 * std::sin(x / 37.0) * std::cos(y / 53.0) + ((seed >> 24) % 41) - 20;
      image.luma[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return image;
}

double black_share(const Bitmap& bitmap) {
  int black = 0;
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) black += bitmap.black(x, y);
  }
  return static_cast<double>(black) / (bitmap.width * bitmap.height);
}

TEST(ScaleToWidth, LeavesNarrowImagesAlone) {
  const Image image = photo_like(300, 40);
  const Image out = scale_to_width(image, 512);
  EXPECT_EQ(out.width, 300);
  EXPECT_EQ(out.height, 40);
  EXPECT_EQ(out.luma, image.luma);
  EXPECT_EQ(scale_to_width(photo_like(512, 3), 512).width, 512);
}

TEST(ScaleToWidth, KeepsTheAspectRatio) {
  const Image out = scale_to_width(uniform(576, 1200, 200), 512);
  EXPECT_EQ(out.width, 512);
  EXPECT_EQ(out.height, 1067);  // 1200 * 512 / 576 = 1066.7
  // A flat image stays flat: the shares of each output pixel sum to one.
  for (std::uint8_t v : out.luma) ASSERT_EQ(v, 200);
  const Image thin = scale_to_width(uniform(5000, 2, 0), 512);
  EXPECT_EQ(thin.height, 1);  // never less than one row
}

TEST(ScaleToWidth, AveragesTheAreaEachPixelCovers) {
  // Whole pixels: 4x2 to 2x1.
  Image out = scale_to_width(from_rows(4, {0, 0, 255, 255, 0, 0, 255, 255}), 2);
  EXPECT_EQ(out.luma, (std::vector<std::uint8_t>{0, 255}));
  // Fractional coverage: 3 to 2 wide, each output pixel takes 1.5 input
  // pixels: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 255) / 1.5 = 200.
  out = scale_to_width(from_rows(3, {0, 90, 255}), 2);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.luma, (std::vector<std::uint8_t>{30, 200}));
}

TEST(Image, MalformedImagesAreRefused) {
  Image short_data = uniform(10, 10, 0);
  short_data.luma.pop_back();
  const Image cases[] = {uniform(0, 5, 0), uniform(5, 0, 0), Image{-2, -2, {0, 0, 0, 0}},
                         short_data};
  for (const Image& image : cases) {
    EXPECT_THROW(scale_to_width(image, 512), Error);
    EXPECT_THROW(dither(image), Error);
    StringSink sink;
    EscposPrinter printer(sink);
    EXPECT_THROW(printer.image(image), Error);
    EXPECT_EQ(sink.bytes(), "");
  }
}

TEST(Dither, WhiteAndBlackStayExact) {
  const Bitmap white = dither(uniform(10, 3, 255));
  EXPECT_EQ(white.stride(), 2);
  EXPECT_EQ(white.bits, std::vector<std::uint8_t>(6, 0x00));
  // Black dots set, the padding of the last byte white.
  const Bitmap black = dither(uniform(10, 3, 0));
  EXPECT_EQ(black.bits, (std::vector<std::uint8_t>{0xff, 0xc0, 0xff, 0xc0, 0xff, 0xc0}));

  // Beside grey pixels, whose error spreads onto them, white and black
  // pixels still print exactly: text and lines in a logo stay crisp.
  for (int grey : {1, 64, 127, 128, 129, 192, 254}) {
    SCOPED_TRACE(grey);
    Image image = uniform(33, 33, static_cast<std::uint8_t>(grey));
    for (int y = 0; y < 33; ++y) {
      for (int x = 0; x < 33; ++x) {
        // Every third pixel white, every third black, the rest grey.
        const int kind = (x + 2 * y) % 3;
        if (kind == 0) image.luma[static_cast<std::size_t>(y) * 33 + x] = 255;
        if (kind == 1) image.luma[static_cast<std::size_t>(y) * 33 + x] = 0;
      }
    }
    const Bitmap bitmap = dither(image);
    for (int y = 0; y < 33; ++y) {
      for (int x = 0; x < 33; ++x) {
        const int kind = (x + 2 * y) % 3;
        if (kind == 0) EXPECT_FALSE(bitmap.black(x, y)) << "white at " << x << "," << y;
        if (kind == 1) EXPECT_TRUE(bitmap.black(x, y)) << "black at " << x << "," << y;
      }
    }
  }
}

TEST(Dither, GreyLevelsBecomeTheirShareOfBlackDots) {
  // A plain threshold would print each of these all black or all white.
  for (int level : {16, 64, 100, 128, 160, 220, 250}) {
    const Bitmap bitmap = dither(uniform(64, 64, static_cast<std::uint8_t>(level)));
    EXPECT_NEAR(black_share(bitmap), (255.0 - level) / 255.0, 0.02) << level;
  }
}

TEST(Dither, KeepsTheToneOfEachRegion) {
  // Left half dark, right half light: the error must not leak across.
  Image image = uniform(64, 64, 230);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 32; ++x) image.luma[static_cast<std::size_t>(y) * 64 + x] = 40;
  }
  const Bitmap bitmap = dither(image);
  int left = 0, right = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 32; ++x) left += bitmap.black(x, y);
    for (int x = 32; x < 64; ++x) right += bitmap.black(x, y);
  }
  EXPECT_NEAR(left / 2048.0, 215.0 / 255, 0.04);
  EXPECT_NEAR(right / 2048.0, 25.0 / 255, 0.04);
}

Image from_picture(const test_support::GreyPicture& picture) {
  return Image{picture.width, picture.height, picture.luma};
}

// Which pictures threshold and which dither: the choice is made from the
// picture, so a test of each kind and of the edges that decide.
TEST(ToBitmap, TextThresholdsAndFlatGreyDithers) {
  struct Case {
    const char* what;
    Image image;
    bool flat_grey;
  };
  // Grey on a tenth of the picture: a shaded box in a receipt.
  Image boxed = uniform(200, 200, 255);
  for (int y = 20; y < 90; ++y) {
    for (int x = 20; x < 90; ++x) boxed.luma[static_cast<std::size_t>(y) * 200 + x] = 150;
  }
  // Grey on one percent: a small shaded mark, still a receipt of text.
  Image speck = uniform(200, 200, 255);
  for (int y = 10; y < 30; ++y) {
    for (int x = 10; x < 30; ++x) speck.luma[static_cast<std::size_t>(y) * 200 + x] = 150;
  }
  const std::vector<Case> cases = {
      {"anti-aliased text and rules", from_picture(test_support::browser_receipt(512, 600)), false},
      {"photograph", from_picture(test_support::photograph(300, 200)), true},
      {"photo-like gradients", photo_like(120, 80), true},
      {"pure black and white", from_rows(4, {0, 255, 0, 255, 255, 0, 255, 0, 0, 0, 255, 255}),
       false},
      {"flat grey box", boxed, true},
      {"small grey speck", speck, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_flat_grey(c.image), c.flat_grey) << c.what;
    const Bitmap chosen = to_bitmap(c.image);
    const Bitmap expected = c.flat_grey ? dither(c.image) : threshold(c.image, kTextThreshold);
    EXPECT_EQ(chosen.bits, expected.bits) << c.what;
  }
}

TEST(ToBitmap, ThresholdKeepsTheStrokesAndDropsTheFringe) {
  // A stroke's profile across, as anti-aliasing leaves it: paper, fringe,
  // the stroke's own grey, fringe, paper.
  const Bitmap b = threshold(from_rows(7, {255, 200, 150, 76, 150, 200, 255}), kTextThreshold);
  std::string dots;
  for (int x = 0; x < b.width; ++x) dots += b.black(x, 0) ? '#' : '.';
  EXPECT_EQ(dots, "..###..");
}

TEST(EscposPrinterImage, ReceiptImageIsCentredAndJustificationRestored) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.receipt_image(uniform(10, 3, 0));
  EXPECT_EQ(sink.bytes(), bytes({0x1b, 0x61, 1,    0x1d, 0x76, 0x30, 0,    2,    0,    3,
                                 0,    0xff, 0xc0, 0xff, 0xc0, 0xff, 0xc0, 0x1b, 0x61, 0}));
  Profile profile;
  profile.max_image_height = 100;
  EscposPrinter small(sink, profile);
  EXPECT_THROW(small.receipt_image(uniform(10, 101, 0)), Error);
}

TEST(WriteRaster, SplitsIntoBandsWithExactHeaders) {
  Bitmap bitmap = Bitmap::white(16, 5);
  for (int y = 0; y < 5; ++y) bitmap.set_black(y, y);  // a diagonal
  WritesSink sink;
  write_raster(bitmap, 2, sink);
  ASSERT_EQ(sink.writes.size(), 3u);  // one write per band
  const std::string header2 = bytes({0x1d, 0x76, 0x30, 0, 2, 0, 2, 0});
  const std::string header1 = bytes({0x1d, 0x76, 0x30, 0, 2, 0, 1, 0});
  EXPECT_EQ(sink.writes[0], header2 + bytes({0x80, 0, 0x40, 0}));
  EXPECT_EQ(sink.writes[1], header2 + bytes({0x20, 0, 0x10, 0}));
  EXPECT_EQ(sink.writes[2], header1 + bytes({0x08, 0}));
}

TEST(WriteRaster, NothingForAnEmptyBitmapAndBadBandsThrow) {
  WritesSink sink;
  write_raster(Bitmap{}, 64, sink);
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_THROW(write_raster(Bitmap::white(8, 8), 0, sink), Error);
  EXPECT_THROW(write_raster(Bitmap::white(8, 8), 2304, sink), Error);
  EXPECT_TRUE(sink.writes.empty());
}

TEST(EscposPrinterImage, SmallImageExactBytes) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.image(uniform(10, 3, 0));
  EXPECT_EQ(sink.bytes(),
            bytes({0x1d, 0x76, 0x30, 0, 2, 0, 3, 0, 0xff, 0xc0, 0xff, 0xc0, 0xff, 0xc0}));
}

TEST(EscposPrinterImage, WideLongImageIsScaledAndBanded) {
  WritesSink sink;
  Profile profile;
  profile.raster_band_rows = 100;
  EscposPrinter printer(sink, profile);
  printer.image(photo_like(576, 1200));
  std::vector<RasterBand> bands;
  ASSERT_TRUE(parse_raster(sink.all(), bands));
  ASSERT_EQ(bands.size(), 11u);  // 1067 rows: ten of 100, one of 67
  EXPECT_EQ(sink.writes.size(), bands.size());
  int rows = 0;
  for (const RasterBand& band : bands) {
    EXPECT_EQ(band.width_bytes, 64);  // 512 dots
    rows += band.rows;
  }
  EXPECT_EQ(bands.front().rows, 100);
  EXPECT_EQ(bands.back().rows, 67);
  EXPECT_EQ(rows, 1067);
}

TEST(EscposPrinterImage, PrintWidthOfTheProfile) {
  StringSink sink;
  Profile profile;
  profile.dots = 384;
  EscposPrinter printer(sink, profile);
  printer.image(uniform(576, 30, 255));
  std::vector<RasterBand> bands;
  ASSERT_TRUE(parse_raster(sink.bytes(), bands));
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].width_bytes, 48);
  EXPECT_EQ(bands[0].rows, 20);
  EXPECT_EQ(bands[0].data, std::string(48 * 20, '\0'));
}

}  // namespace
}  // namespace tillport::escpos
