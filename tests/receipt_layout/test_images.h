// Small images in the formats a receipt may carry, built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillport::receipt_layout::testing {

// `pixels` holds width * height * channels bytes (1 grey, 2 grey+alpha,
// 3 RGB, 4 RGBA).
std::string png_bytes(int width, int height, int channels, const std::vector<std::uint8_t>& pixels);
std::string bmp_bytes(int width, int height, int channels, const std::vector<std::uint8_t>& pixels);
std::string jpeg_bytes(int width, int height, int channels,
                       const std::vector<std::uint8_t>& pixels);
// A 1x1 GIF whose only pixel is transparent.
std::string gif_bytes();

// A white grey image of the given size as PNG.
std::string white_png(int width, int height);

// `bytes` compressed as a zlib stream, as a PNG's IDAT chunks carry it.
std::string zlib_bytes(std::string_view bytes);

std::string encode_base64(std::string_view bytes);

// An `img` source: "data:image/png;base64," followed by the base64 of `bytes`.
std::string data_source(std::string_view bytes);

}  // namespace tillport::receipt_layout::testing
