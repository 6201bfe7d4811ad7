#include "escpos/escpos_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/error.h"
#include "escpos/byte_strings.h"

namespace tillport::escpos {
namespace {

using testing::bytes;

TEST(EscposPrinter, DefaultProfile) {
  StringSink sink;
  EscposPrinter printer(sink);
  EXPECT_EQ(printer.profile_columns("a"), 42);
  EXPECT_EQ(printer.profile_columns("b"), 56);
  EXPECT_EQ(printer.profile().dots, 512);
  EXPECT_THROW(printer.profile_columns("c"), Error);
  EXPECT_THROW(printer.profile_columns("A"), Error);
}

TEST(EscposPrinter, RawPassesEveryByteUnchanged) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  StringSink sink;
  EscposPrinter printer(sink);
  printer.raw("\x1b\x63\x30\x01");  // paper type, as the renderer sends it
  printer.raw(all);
  printer.raw("");
  printer.raw(" - ");
  EXPECT_EQ(sink.bytes(), "\x1b\x63\x30\x01" + all + " - ");
}

// The raster an image job sent: its GS v 0 bands put together again, rows
// of `stride` bytes. Fails the test on anything but whole bands of one
// width.
struct Raster {
  int stride = 0;
  int rows = 0;
  int bands = 0;
  std::string bits;
};
Raster read_raster(const std::string& sent) {
  Raster raster;
  std::size_t at = 0;
  while (at < sent.size()) {
    if (sent.size() - at < 8 || sent.compare(at, 4, bytes({0x1d, 0x76, 0x30, 0})) != 0) {
      ADD_FAILURE() << "not a GS v 0 band at byte " << at;
      return raster;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sent[at + i]); };
    const int stride = byte(4) | byte(5) << 8;
    const int rows = byte(6) | byte(7) << 8;
    if (raster.bands > 0 && stride != raster.stride) ADD_FAILURE() << "bands of two widths";
    const std::size_t size = static_cast<std::size_t>(stride) * rows;
    if (sent.size() - at - 8 < size) {
      ADD_FAILURE() << "band cut short at byte " << at;
      return raster;
    }
    raster.stride = stride;
    raster.rows += rows;
    ++raster.bands;
    raster.bits.append(sent, at + 8, size);
    at += 8 + size;
  }
  return raster;
}

// An image is bounded by the height it prints at, after scaling to the
// paper: a tall narrow image would otherwise run metres of paper. A refused
// image sends nothing. One that prints is scaled to the paper's 512 dots
// when wider, never scaled up, and keeps what it shows: its left half is
// black.
TEST(EscposPrinter, ImagesPrintScaledToThePaperWithinTheBound) {
  struct Case {
    int width;
    int height;
    bool prints;
    int dots;  // printed width
    int rows;  // printed height
  };
  const Case cases[] = {
      {512, 8192, true, 512, 8192},    // exactly the bound
      {512, 8193, false, 0, 0},        // one row over
      {1024, 16384, true, 512, 8192},  // scaled down to 512 x 8192
      {1024, 16386, false, 0, 0},      // scaled down to 512 x 8193
      {100, 50, true, 100, 50},        // narrow images are not scaled up
      {100, 8193, false, 0, 0},        // nor to fit the bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    receipt_layout::Image image;
    image.width = c.width;
    image.height = c.height;
    image.luma.assign(static_cast<std::size_t>(c.width) * c.height, 255);
    for (int y = 0; y < c.height; ++y) {
      std::fill_n(image.luma.begin() + static_cast<std::ptrdiff_t>(y) * c.width, c.width / 2, 0);
    }
    StringSink sink;
    EscposPrinter printer(sink);
    if (c.prints) {
      printer.image(image);
      const Raster raster = read_raster(sink.bytes());
      const int stride = (c.dots + 7) / 8;
      EXPECT_EQ(raster.stride, stride);
      EXPECT_EQ(raster.rows, c.rows);
      EXPECT_EQ(raster.bands, (c.rows + 63) / 64);  // the profile's 64-row bands
      // Every row: the left half's dots set, the rest clear.
      std::string row(static_cast<std::size_t>(stride), '\0');
      for (int x = 0; x < c.dots / 2; ++x) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
      std::string expected;
      for (int y = 0; y < c.rows; ++y) expected += row;
      EXPECT_TRUE(raster.bits == expected) << "the printed dots differ from the image";
    } else {
      try {
        printer.image(image);
        ADD_FAILURE() << "printed";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("too tall"), std::string::npos) << e.what();
      }
      EXPECT_EQ(sink.bytes(), "");
    }
  }
}

TEST(EscposPrinter, CutsFeedToTheCutterFirst) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.cut(false);
  printer.cut(true);
  EXPECT_EQ(sink.bytes(), bytes({0x1d, 0x56, 65, 0, 0x1d, 0x56, 66, 0}));

  Profile profile;
  profile.cut_feed = 24;
  StringSink fed;
  EscposPrinter with_feed(fed, profile);
  with_feed.cut(false);
  EXPECT_EQ(fed.bytes(), bytes({0x1d, 0x56, 65, 24}));
}

TEST(EscposPrinter, DrawerPulseOnPinTwoOrFive) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.cashdraw(2);
  printer.cashdraw(5);
  EXPECT_EQ(sink.bytes(), bytes({0x1b, 0x70, 0, 25, 250, 0x1b, 0x70, 1, 25, 250}));
  sink.clear();
  for (int pin : {0, 1, 3, 4, 6, -2}) {
    EXPECT_THROW(printer.cashdraw(pin), Error) << pin;
  }
  EXPECT_EQ(sink.bytes(), "");
}

TEST(EscposPrinter, ProfileOutOfRangeIsRefused) {
  const std::pair<const char*, std::function<void(Profile&)>> cases[] = {
      {"columns_a 0", [](Profile& p) { p.columns_a = 0; }},
      {"columns_b -1", [](Profile& p) { p.columns_b = -1; }},
      {"dots 0", [](Profile& p) { p.dots = 0; }},
      {"band rows 0", [](Profile& p) { p.raster_band_rows = 0; }},
      {"band rows 2304", [](Profile& p) { p.raster_band_rows = 2304; }},
      {"unknown code page",
       [](Profile& p) {
         p.code_pages = {0, 7};
       }},
      {"bar height 256", [](Profile& p) { p.barcode_height = 256; }},
      {"bar width 1", [](Profile& p) { p.barcode_width = 1; }},
      {"cut feed -1", [](Profile& p) { p.cut_feed = -1; }},
      {"pulse on 0", [](Profile& p) { p.pulse_on = 0; }},
      {"pulse off 256", [](Profile& p) { p.pulse_off = 256; }},
  };
  for (const auto& [name, change] : cases) {
    Profile profile;
    change(profile);
    StringSink sink;
    EXPECT_THROW(EscposPrinter(sink, profile), Error) << name;
  }
}

// A sink that fails, as a disconnected printer does.
class FailingSink final : public Sink {
 public:
  void write(std::string_view) override { throw Error("printer gone"); }
};

TEST(EscposPrinter, SinkErrorsPropagate) {
  FailingSink sink;
  EscposPrinter printer(sink);
  EXPECT_THROW(printer.text("abc"), Error);
  EXPECT_THROW(printer.cut(false), Error);
  receipt_layout::Image image{8, 1, std::vector<std::uint8_t>(8, 0)};
  EXPECT_THROW(printer.image(image), Error);
}

}  // namespace
}  // namespace tillport::escpos
