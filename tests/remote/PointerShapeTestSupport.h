/*
 * Decodes PNG bytes held in memory into 32-bit pixels with libpng's simplified API, so tests can
 * compare single pixels. Unreadable bytes give nullopt, whether the header or the pixel data
 * fails.
 */
#pragma once
// Reading back the PNG of a reported pointer shape.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace jx::test {

struct DecodedPng {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // straight 0xAARRGGBB, row by row
  std::uint32_t pixel(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

inline std::optional<DecodedPng> decodePng(const std::vector<std::uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  DecodedPng decoded{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * decoded.height);
  // The stride counts components, not pixels: four per pixel, so 128 for a row of 32.
  if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), decoded.width * 4, nullptr)) return std::nullopt;
  return decoded;
}

}  // namespace jx::test
