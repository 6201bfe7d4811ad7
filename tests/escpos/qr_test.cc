#include "escpos/qr.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "escpos/byte_strings.h"
#include "escpos/escpos_printer.h"
#include "receipt_layout/printer.h"

namespace tillport::escpos {
namespace {

namespace rl = receipt_layout;
using testing::bytes;
using testing::parse_raster;
using testing::RasterBand;

TEST(QrNative, ModelSizeLevelStorePrint) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.qr("hello", rl::kQrEcL, 3, rl::kQrModel2, true, false, "bitImageRaster");
  EXPECT_EQ(sink.bytes(), bytes({0x1d, 0x28, 0x6b, 4, 0, 49, 65, 50, 0,  // model 2
                                 0x1d, 0x28, 0x6b, 3, 0, 49, 67, 3,      // 3 dots
                                 0x1d, 0x28, 0x6b, 3, 0, 49, 69, 48,     // level L
                                 0x1d, 0x28, 0x6b, 8, 0, 49, 80, 48}) +  // store
                              "hello" +
                              bytes({0x1d, 0x28, 0x6b, 3, 0, 49, 81, 48}));  // print
}

TEST(QrNative, CentredByJustification) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.qr("x", rl::kQrEcH, 16, rl::kQrModel1, true, true, "bitImageRaster");
  const std::string& out = sink.bytes();
  EXPECT_EQ(out.substr(0, 3), bytes({0x1b, 0x61, 1}));
  EXPECT_NE(out.find(bytes({49, 65, 49, 0})), std::string::npos);  // model 1
  EXPECT_NE(out.find(bytes({49, 67, 16})), std::string::npos);     // 16 dots
  EXPECT_NE(out.find(bytes({49, 69, 51})), std::string::npos);     // level H
}

struct BadQr {
  const char* name;
  std::string content;
  int ec, size, model;
};

TEST(Qr, BadArgumentsThrowAndSendNothing) {
  const BadQr cases[] = {
      {"level -1", "x", -1, 3, 2},
      {"level 4", "x", 4, 3, 2},
      {"size 0", "x", 0, 0, 2},
      {"size 17", "x", 0, 17, 2},
      {"model 0", "x", 0, 3, 0},
      {"model 4", "x", 0, 3, 4},
      {"empty", "", 0, 3, 2},
      {"beyond version 40 at L", std::string(2954, 'a'), 0, 3, 2},
      {"beyond version 40 at H", std::string(1300, 'a'), 3, 3, 2},
      {"micro level H", "1", 3, 3, 3},
      {"beyond micro M4", std::string(40, 'a'), 0, 3, 3},
  };
  for (const auto& c : cases) {
    for (bool native : {true, false}) {
      StringSink sink;
      EscposPrinter printer(sink);
      EXPECT_THROW(printer.qr(c.content, c.ec, c.size, c.model, native, true, "bitImageRaster"),
                   Error)
          << c.name << (native ? " native" : " image");
      EXPECT_EQ(sink.bytes(), "") << c.name;
    }
  }
}

// The native commands of model 2, 3 dots a module, with the level byte
// `level` and `content` stored whole.
std::string native_model2(const std::string& content, unsigned char level) {
  const std::size_t store = content.size() + 3;
  const auto low = static_cast<unsigned char>(store & 0xff);
  const auto high = static_cast<unsigned char>(store >> 8);
  return bytes({0x1d, 0x28, 0x6b, 4,   0,    49, 65, 50,    0,  // model 2
                0x1d, 0x28, 0x6b, 3,   0,    49, 67, 3,         // 3 dots
                0x1d, 0x28, 0x6b, 3,   0,    49, 69, level,     // level
                0x1d, 0x28, 0x6b, low, high, 49, 80, 48}) +     // store
         content +
         bytes({0x1d, 0x28, 0x6b, 3, 0, 49, 81, 48});  // print
}

// What version 40 holds at level L goes out whole, its length in two
// bytes, and so does a NUL among the data.
TEST(Qr, LargestSymbolsFit) {
  for (const std::string content : {std::string(2953, 'a'), std::string(7089, '7')}) {
    SCOPED_TRACE(content.size());
    EXPECT_EQ(qr_native_commands(content, rl::kQrEcL, 3, rl::kQrModel2),
              native_model2(content, 48));
  }
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(qr_native_commands(with_nul, rl::kQrEcM, 3, rl::kQrModel2),
            native_model2(with_nul, 49));
  // Drawn, the largest symbol is version 40: 177 modules and the quiet zone.
  const Bitmap drawn = qr_bitmap(std::string(2953, 'a'), rl::kQrEcL, 2, rl::kQrModel2, 512);
  EXPECT_EQ(drawn.width, (177 + 8) * 2);
  EXPECT_EQ(drawn.height, (177 + 8) * 2);
}

TEST(QrBitmap, ModulesQuietZoneAndFinder) {
  // "hello" at level L is a version 1 symbol: 21 modules, 4 of quiet zone
  // each side, 3 dots per module.
  const Bitmap b = qr_bitmap("hello", rl::kQrEcL, 3, rl::kQrModel2, 512);
  EXPECT_EQ(b.width, 87);
  EXPECT_EQ(b.height, 87);
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(b.black(i, i)) << i;  // quiet zone
    EXPECT_FALSE(b.black(86 - i, 86 - i)) << i;
  }
  // The top-left finder: a dark 7x7 ring, a light ring, a dark 3x3 core.
  for (int d = 0; d < 3; ++d) {
    EXPECT_TRUE(b.black(12 + d, 12));           // outer ring, module 0
    EXPECT_FALSE(b.black(12 + 3 + d, 12 + 3));  // light ring, module 1
    EXPECT_TRUE(b.black(12 + 9 + d, 12 + 9));   // core, module 3
  }
  EXPECT_TRUE(b.black(12 + 20 * 3, 12));  // top-right finder, last module
}

TEST(QrBitmap, ModuleSizeShrinksToThePrintWidth) {
  const std::string content(500, 'a');
  const Bitmap full = qr_bitmap(content, rl::kQrEcH, 2, rl::kQrModel2, 512);
  const int span = full.width / 2;  // modules plus quiet zones
  const Bitmap wide = qr_bitmap(content, rl::kQrEcH, 16, rl::kQrModel2, 512);
  EXPECT_EQ(wide.width, (512 / span) * span);
  EXPECT_LE(wide.width, 512);
  EXPECT_THROW(qr_bitmap(content, rl::kQrEcH, 3, rl::kQrModel2, span - 1), Error);
}

TEST(QrBitmap, MicroQrHasATwoModuleQuietZone) {
  const Bitmap b = qr_bitmap("12345", rl::kQrEcL, 1, rl::kQrMicro, 512);
  EXPECT_LE(b.width, 17 + 4);  // M4 at most
  EXPECT_TRUE(b.black(2, 2));  // the single finder starts right after it
  EXPECT_FALSE(b.black(1, 1));
}

TEST(QrImage, PrintedAsRasterBands) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.qr("hello", rl::kQrEcL, 3, rl::kQrModel2, false, true, "bitImageColumn");
  const std::string& out = sink.bytes();
  ASSERT_EQ(out.substr(0, 3), bytes({0x1b, 0x61, 1}));
  std::vector<RasterBand> bands;
  ASSERT_TRUE(parse_raster(std::string_view(out).substr(3), bands));
  ASSERT_EQ(bands.size(), 2u);  // 87 rows in bands of 64
  EXPECT_EQ(bands[0].width_bytes, 11);
  EXPECT_EQ(bands[0].rows, 64);
  EXPECT_EQ(bands[1].rows, 23);
  // Not centred: no justification, just the image.
  sink.clear();
  printer.qr("hello", rl::kQrEcL, 3, rl::kQrModel2, false, false, "bitImageRaster");
  EXPECT_EQ(sink.bytes().substr(0, 4), bytes({0x1d, 0x76, 0x30, 0}));
}

}  // namespace
}  // namespace tillport::escpos
