// Command bytes against the ESC/POS command reference.
#include "escpos/commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "escpos/byte_strings.h"

namespace tillport::escpos {
namespace {

using testing::bytes;

struct CommandCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(Commands, MatchTheReference) {
  using namespace commands;
  const CommandCase cases[] = {
      {"ESC a 0 left", select_justification(0), bytes({0x1b, 0x61, 0})},
      {"ESC a 1 centre", select_justification(1), bytes({0x1b, 0x61, 1})},
      {"ESC a 2 right", select_justification(2), bytes({0x1b, 0x61, 2})},
      {"ESC - 0", select_underline(0), bytes({0x1b, 0x2d, 0})},
      {"ESC - 2 two-dot", select_underline(2), bytes({0x1b, 0x2d, 2})},
      {"ESC E 1", select_emphasized(true), bytes({0x1b, 0x45, 1})},
      {"ESC E 0", select_emphasized(false), bytes({0x1b, 0x45, 0})},
      {"ESC M 1 font B", select_font(1), bytes({0x1b, 0x4d, 1})},
      {"GS ! normal", select_character_size(1, 1), bytes({0x1d, 0x21, 0x00})},
      {"GS ! double height", select_character_size(1, 2), bytes({0x1d, 0x21, 0x01})},
      {"GS ! double width", select_character_size(2, 1), bytes({0x1d, 0x21, 0x10})},
      {"GS ! double", select_character_size(2, 2), bytes({0x1d, 0x21, 0x11})},
      {"GS ! 8x8", select_character_size(8, 8), bytes({0x1d, 0x21, 0x77})},
      {"ESC r 1 red", select_print_color(1), bytes({0x1b, 0x72, 1})},
      {"ESC t 19", select_code_page(19), bytes({0x1b, 0x74, 19})},
      {"GS V 65 0", feed_and_cut(false, 0), bytes({0x1d, 0x56, 65, 0})},
      {"GS V 66 3", feed_and_cut(true, 3), bytes({0x1d, 0x56, 66, 3})},
      {"ESC p pin 2", generate_pulse(2, 25, 250), bytes({0x1b, 0x70, 0, 25, 250})},
      {"ESC p pin 5", generate_pulse(5, 50, 100), bytes({0x1b, 0x70, 1, 50, 100})},
      {"GS H 2", select_hri_position(2), bytes({0x1d, 0x48, 2})},
      {"GS h 100", select_barcode_height(100), bytes({0x1d, 0x68, 100})},
      {"GS w 3", select_barcode_width(3), bytes({0x1d, 0x77, 3})},
      {"GS k 67 EAN13", print_barcode(67, "400638133393"),
       bytes({0x1d, 0x6b, 67, 12}) + "400638133393"},
      {"GS ( k 165 model 2", qr_select_model(50), bytes({0x1d, 0x28, 0x6b, 4, 0, 49, 65, 50, 0})},
      {"GS ( k 167 size 3", qr_set_module_size(3), bytes({0x1d, 0x28, 0x6b, 3, 0, 49, 67, 3})},
      {"GS ( k 169 level M", qr_select_error_correction(49),
       bytes({0x1d, 0x28, 0x6b, 3, 0, 49, 69, 49})},
      {"GS ( k 180 store", qr_store("abc"), bytes({0x1d, 0x28, 0x6b, 6, 0, 49, 80, 48}) + "abc"},
      {"GS ( k 181 print", qr_print(), bytes({0x1d, 0x28, 0x6b, 3, 0, 49, 81, 48})},
      {"GS v 0 64x300", print_raster_image_header(64, 300),
       bytes({0x1d, 0x76, 0x30, 0, 64, 0, 0x2c, 0x01})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  EXPECT_EQ(kLineFeed, "\n");
  EXPECT_EQ(kFormFeed, "\x0c");
}

TEST(Commands, LongStoreCountsInTwoBytes) {
  const std::string data(1000, 'x');
  const std::string out = commands::qr_store(data);
  // pL pH = 1003 = 0x03EB: cn, fn, m and the data.
  EXPECT_EQ(out.substr(0, 8), bytes({0x1d, 0x28, 0x6b, 0xeb, 0x03, 49, 80, 48}));
  EXPECT_EQ(out.size(), 8 + data.size());
}

TEST(Commands, OutOfRangeParametersThrow) {
  using namespace commands;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"justification 3", [] { select_justification(3); }},
      {"underline -1", [] { select_underline(-1); }},
      {"font 2", [] { select_font(2); }},
      {"size 0", [] { select_character_size(0, 1); }},
      {"size 9", [] { select_character_size(1, 9); }},
      {"colour 2", [] { select_print_color(2); }},
      {"code page 256", [] { select_code_page(256); }},
      {"cut feed 256", [] { feed_and_cut(false, 256); }},
      {"pulse pin 3", [] { generate_pulse(3, 25, 250); }},
      {"pulse on 0", [] { generate_pulse(2, 0, 250); }},
      {"HRI 4", [] { select_hri_position(4); }},
      {"bar height 0", [] { select_barcode_height(0); }},
      {"bar width 1", [] { select_barcode_width(1); }},
      {"bar system 64", [] { print_barcode(64, "1"); }},
      {"bar data empty", [] { print_barcode(73, ""); }},
      {"bar data 256", [] { print_barcode(73, std::string(256, 'a')); }},
      {"QR model 52", [] { qr_select_model(52); }},
      {"QR size 17", [] { qr_set_module_size(17); }},
      {"QR level 52", [] { qr_select_error_correction(52); }},
      {"QR store empty", [] { qr_store(""); }},
      {"QR store 7090", [] { qr_store(std::string(7090, '1')); }},
      {"raster rows 0", [] { print_raster_image_header(64, 0); }},
      {"raster rows 2304", [] { print_raster_image_header(64, 2304); }},
  };
  for (const auto& [name, call] : cases) EXPECT_THROW(call(), Error) << name;
}

}  // namespace
}  // namespace tillport::escpos
