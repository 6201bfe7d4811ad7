#include "escpos/escpos_printer.h"

#include <string>

#include "base/error.h"
#include "base/log_text.h"
#include "escpos/barcode.h"
#include "escpos/commands.h"
#include "escpos/qr.h"
#include "escpos/raster.h"

namespace tillport::escpos {
namespace {

// Human-readable interpretation (the digits) below the bars.
constexpr int kHriBelow = 2;
constexpr int kLeft = 0;
constexpr int kCentre = 1;

Profile validated(Profile profile) {
  validate(profile);
  return profile;
}

}  // namespace

EscposPrinter::EscposPrinter(Sink& sink, Profile profile)
    : sink_(sink), profile_(validated(std::move(profile))), encoder_(profile_.code_pages) {}

int EscposPrinter::profile_columns(std::string_view font) const {
  if (font == "a") return profile_.columns_a;
  if (font == "b") return profile_.columns_b;
  throw Error("unknown printer font: \"" + text::loggable(font) + "\"");
}

void EscposPrinter::raw(std::string_view bytes) {
  if (!bytes.empty()) sink_.write(bytes);
}

void EscposPrinter::text(std::string_view utf8) {
  if (utf8.empty()) return;
  sink_.write(encoder_.encode(utf8));
}

void EscposPrinter::check_image_height(const receipt_layout::Image& image) const {
  const int height = scaled_height(image, profile_.dots);
  if (height > profile_.max_image_height) {
    throw Error("image too tall to print: " + std::to_string(height) + " dots high at " +
                std::to_string(profile_.dots) + " dots wide, at most " +
                std::to_string(profile_.max_image_height));
  }
}

void EscposPrinter::image(const receipt_layout::Image& image) {
  check_image_height(image);
  write_raster(dither(scale_to_width(image, profile_.dots)), profile_.raster_band_rows, sink_);
}

void EscposPrinter::receipt_image(const receipt_layout::Image& image) {
  check_image_height(image);
  const Bitmap bitmap = to_bitmap(scale_to_width(image, profile_.dots));
  sink_.write(commands::select_justification(kCentre));
  write_raster(bitmap, profile_.raster_band_rows, sink_);
  sink_.write(commands::select_justification(kLeft));
}

void EscposPrinter::barcode(std::string_view code, std::string_view type) {
  const std::optional<BarcodeType> kind = parse_barcode_type(type);
  if (!kind) throw Error("unknown bar code type: \"" + text::loggable(type) + "\"");
  const std::string data = barcode_data(*kind, code);
  int module = profile_.barcode_width;
  if (barcode_dots(*kind, data, module) > profile_.dots) module = 2;
  if (barcode_dots(*kind, data, module) > profile_.dots) {
    throw Error("bar code too wide for the paper: \"" + text::loggable(code) + "\" needs " +
                std::to_string(barcode_dots(*kind, data, module)) + " dots of " +
                std::to_string(profile_.dots));
  }
  std::string out = commands::select_hri_position(kHriBelow);
  out += commands::select_barcode_height(profile_.barcode_height);
  out += commands::select_barcode_width(module);
  out += commands::print_barcode(static_cast<int>(*kind), data);
  sink_.write(out);
}

void EscposPrinter::qr(std::string_view content, int ec, int size, int model, bool native,
                       bool center, std::string_view /*impl*/) {
  const std::string justify = center ? commands::select_justification(kCentre) : std::string();
  if (native) {
    sink_.write(justify + qr_native_commands(content, ec, size, model));
    return;
  }
  const Bitmap symbol = qr_bitmap(content, ec, size, model, profile_.dots);
  if (!justify.empty()) sink_.write(justify);
  write_raster(symbol, profile_.raster_band_rows, sink_);
}

void EscposPrinter::cut(bool partial) {
  sink_.write(commands::feed_and_cut(partial, profile_.cut_feed));
}

void EscposPrinter::cashdraw(int pin) {
  sink_.write(commands::generate_pulse(pin, profile_.pulse_on, profile_.pulse_off));
}

}  // namespace tillport::escpos
