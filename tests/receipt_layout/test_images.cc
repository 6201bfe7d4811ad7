#include "receipt_layout/test_images.h"

#include "base/base64.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace tillport::receipt_layout::testing {

namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

}  // namespace

std::string png_bytes(int width, int height, int channels,
                      const std::vector<std::uint8_t>& pixels) {
  std::string out;
  stbi_write_png_to_func(append, &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

std::string bmp_bytes(int width, int height, int channels,
                      const std::vector<std::uint8_t>& pixels) {
  std::string out;
  stbi_write_bmp_to_func(append, &out, width, height, channels, pixels.data());
  return out;
}

std::string jpeg_bytes(int width, int height, int channels,
                       const std::vector<std::uint8_t>& pixels) {
  std::string out;
  stbi_write_jpg_to_func(append, &out, width, height, channels, pixels.data(), 100);
  return out;
}

std::string gif_bytes() {
  static const unsigned char kGif[] = {
      'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
      0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}

std::string white_png(int width, int height) {
  return png_bytes(width, height, 1,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 255));
}

std::string zlib_bytes(std::string_view bytes) {
  int length = 0;
  std::string copy(bytes);
  unsigned char* out = stbi_zlib_compress(reinterpret_cast<unsigned char*>(copy.data()),
                                          static_cast<int>(copy.size()), &length, 8);
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  STBIW_FREE(out);
  return result;
}

std::string encode_base64(std::string_view bytes) {
  return ::tillport::base64::encode(bytes);
}

std::string data_source(std::string_view bytes) {
  return "data:image/png;base64," + encode_base64(bytes);
}

}  // namespace tillport::receipt_layout::testing
