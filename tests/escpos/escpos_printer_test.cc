#include "escpos/escpos_printer.h"

#include <gtest/gtest.h>

#include <functional>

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

// An image is bounded by the height it prints at, after scaling to the
// paper: a tall narrow image would otherwise run metres of paper. A refused
// image sends nothing.
TEST(EscposPrinter, ImagesTallerThanTheBoundOnPaperAreRefused) {
  struct Case {
    int width;
    int height;
    bool prints;
  };
  const Case cases[] = {
      {512, 8192, true},     // exactly the bound
      {512, 8193, false},    // one row over
      {1024, 16384, true},   // scaled down to 512 x 8192
      {1024, 16386, false},  // scaled down to 512 x 8193
      {100, 8193, false},    // narrow images are not scaled up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    receipt_layout::Image image;
    image.width = c.width;
    image.height = c.height;
    image.luma.assign(static_cast<std::size_t>(c.width) * c.height, 255);
    StringSink sink;
    EscposPrinter printer(sink);
    if (c.prints) {
      EXPECT_NO_THROW(printer.image(image));
      EXPECT_FALSE(sink.bytes().empty());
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
