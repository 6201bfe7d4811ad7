// The photo-like receipt image of the benchmarks, built in memory: a
// 576x1200 JPEG in base64, as the point-of-sale client sends a whole
// receipt rendered as an image. Header-only; include it in one source file
// of a benchmark program (it holds stb_image_write's implementation).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "base/base64.h"

namespace tillport::bench {

constexpr int kWidth = 576;
constexpr int kHeight = 1200;

// Smooth colour gradients, a few soft shapes and sensor-like noise: the
// content a photo has, so that the JPEG and the dithering work as hard as on
// a real one.
inline std::vector<std::uint8_t> photo_rgb() {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::uint32_t seed = 2024;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>((seed >> 24) % 31) - 15;
      const double blob = 80 * std::exp(-(std::pow(x - 300.0, 2) + std::pow(y - 400.0, 2)) / 20000);
      const double wave = 40 * std::sin(x / 23.0 + y / 71.0);
      const double base[3] = {255.0 * x / kWidth, 255.0 * y / kHeight, 128 + wave};
      for (int c = 0; c < 3; ++c) {
        const double v = base[c] + blob * (c == 0 ? 1 : -0.5) + noise;
        rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return rgb;
}

inline std::string base64(const std::string& data) {
  return ::tillport::base64::encode(data);
}

// The photo as the client would send it: a JPEG in base64.
inline const std::string& photo_base64() {
  static const std::string text = [] {
    const std::vector<std::uint8_t> rgb = photo_rgb();
    std::string jpeg;
    stbi_write_jpg_to_func(
        [](void* context, void* data, int size) {
          static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                     static_cast<std::size_t>(size));
        },
        &jpeg, kWidth, kHeight, 3, rgb.data(), 90);
    return base64(jpeg);
  }();
  return text;
}

}  // namespace tillport::bench
