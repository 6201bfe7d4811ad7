// Helpers for writing expected ESC/POS byte strings in tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "escpos/sink.h"

namespace tillport::escpos::testing {

// The bytes of `values`, each 0 to 255.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A sink that keeps each write separately.
class WritesSink final : public Sink {
 public:
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// One GS v 0 command found in a byte stream.
struct RasterBand {
  int width_bytes = 0;
  int rows = 0;
  std::string data;
};

// Splits `stream` into GS v 0 commands; false when anything else is there
// or a command is cut short.
inline bool parse_raster(std::string_view stream, std::vector<RasterBand>& bands) {
  while (!stream.empty()) {
    if (stream.size() < 8 || stream.substr(0, 4) != std::string_view("\x1d\x76\x30\x00", 4)) {
      return false;
    }
    RasterBand band;
    band.width_bytes =
        static_cast<unsigned char>(stream[4]) + 256 * static_cast<unsigned char>(stream[5]);
    band.rows = static_cast<unsigned char>(stream[6]) + 256 * static_cast<unsigned char>(stream[7]);
    const std::size_t size = static_cast<std::size_t>(band.width_bytes) * band.rows;
    if (stream.size() < 8 + size) return false;
    band.data = std::string(stream.substr(8, size));
    bands.push_back(std::move(band));
    stream.remove_prefix(8 + size);
  }
  return true;
}

}  // namespace tillport::escpos::testing
