#include "escpos/profile.h"

#include <string>

#include "base/error.h"
#include "escpos/code_pages.h"

namespace tillport::escpos {
namespace {

void in_range(std::string_view field, int value, int low, int high) {
  if (value < low || value > high) {
    throw Error("printer profile: " + std::string(field) + " must be " + std::to_string(low) +
                " to " + std::to_string(high) + ", not " + std::to_string(value));
  }
}

}  // namespace

void validate(const Profile& profile) {
  in_range("columns_a", profile.columns_a, 1, 1000);
  in_range("columns_b", profile.columns_b, 1, 1000);
  in_range("dots", profile.dots, 8, 65535 * 8);
  in_range("raster_band_rows", profile.raster_band_rows, 1, 2303);
  in_range("max_image_height", profile.max_image_height, 1, 65535);
  in_range("barcode_height", profile.barcode_height, 1, 255);
  in_range("barcode_width", profile.barcode_width, 2, 6);
  in_range("cut_feed", profile.cut_feed, 0, 255);
  in_range("pulse_on", profile.pulse_on, 1, 255);
  in_range("pulse_off", profile.pulse_off, 1, 255);
  for (int number : profile.code_pages) CodePage::get(number);
}

}  // namespace tillport::escpos
