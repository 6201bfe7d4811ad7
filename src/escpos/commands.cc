#include "escpos/commands.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "base/error.h"

namespace tillport::escpos::commands {
namespace {

int checked(std::string_view what, int value, int low, int high) {
  if (value < low || value > high) {
    throw Error("ESC/POS " + std::string(what) + " out of range: " + std::to_string(value) +
                " (allowed " + std::to_string(low) + " to " + std::to_string(high) + ")");
  }
  return value;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  out.reserve(values.size());
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// GS ( k pL pH cn fn [parameters]: pL pH count cn, fn and the parameters.
std::string qr_function(int fn, std::string_view parameters) {
  const std::size_t count = parameters.size() + 2;
  std::string out =
      bytes({kGs, '(', 'k', static_cast<int>(count & 0xFF), static_cast<int>(count >> 8), 49, fn});
  out.append(parameters);
  return out;
}

}  // namespace

std::string select_justification(int n) {
  return bytes({kEsc, 'a', checked("justification", n, 0, 2)});
}

std::string select_underline(int n) { return bytes({kEsc, '-', checked("underline", n, 0, 2)}); }

std::string select_emphasized(bool on) { return bytes({kEsc, 'E', on ? 1 : 0}); }

std::string select_font(int n) { return bytes({kEsc, 'M', checked("font", n, 0, 1)}); }

std::string select_character_size(int width, int height) {
  checked("character width", width, 1, 8);
  checked("character height", height, 1, 8);
  return bytes({kGs, '!', ((width - 1) << 4) | (height - 1)});
}

std::string select_print_color(int n) {
  return bytes({kEsc, 'r', checked("print colour", n, 0, 1)});
}

std::string select_code_page(int n) { return bytes({kEsc, 't', checked("code page", n, 0, 255)}); }

std::string feed_and_cut(bool partial, int feed) {
  return bytes({kGs, 'V', partial ? 66 : 65, checked("cut feed", feed, 0, 255)});
}

std::string generate_pulse(int pin, int on, int off) {
  int m = 0;
  if (pin == 5) {
    m = 1;
  } else if (pin != 2) {
    throw Error("cash drawer pin must be 2 or 5, not " + std::to_string(pin));
  }
  return bytes(
      {kEsc, 'p', m, checked("pulse on time", on, 1, 255), checked("pulse off time", off, 1, 255)});
}

std::string select_hri_position(int n) {
  return bytes({kGs, 'H', checked("HRI position", n, 0, 3)});
}

std::string select_barcode_height(int n) {
  return bytes({kGs, 'h', checked("bar code height", n, 1, 255)});
}

std::string select_barcode_width(int n) {
  return bytes({kGs, 'w', checked("bar code width", n, 2, 6)});
}

std::string print_barcode(int m, std::string_view data) {
  checked("bar code system", m, 65, 73);
  const int n =
      checked("bar code length", static_cast<int>(std::min<std::size_t>(data.size(), 256)), 1, 255);
  std::string out = bytes({kGs, 'k', m, n});
  out.append(data);
  return out;
}

std::string qr_select_model(int n1) {
  return qr_function(65, bytes({checked("QR model", n1, 49, 51), 0}));
}

std::string qr_set_module_size(int n) {
  return qr_function(67, bytes({checked("QR module size", n, 1, 16)}));
}

std::string qr_select_error_correction(int n) {
  return qr_function(69, bytes({checked("QR error correction", n, 48, 51)}));
}

std::string qr_store(std::string_view data) {
  checked("QR data length", static_cast<int>(std::min<std::size_t>(data.size(), 7090)), 1, 7089);
  return qr_function(80, std::string(1, '0') + std::string(data));
}

std::string qr_print() { return qr_function(81, "0"); }

std::string print_raster_image_header(int width_bytes, int rows) {
  checked("raster width", width_bytes, 1, 65535);
  checked("raster rows", rows, 1, 2303);
  return bytes({kGs, 'v', '0', 0, width_bytes & 0xFF, width_bytes >> 8, rows & 0xFF, rows >> 8});
}

}  // namespace tillport::escpos::commands
