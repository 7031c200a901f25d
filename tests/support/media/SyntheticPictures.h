#pragma once
// Pictures for encoder tests: blocks of colour that move one block per frame, with a little noise so that the
// bitrate matters, and pictures of two flat colours to check conversions.

#include <cstdint>
#include <memory>

#include "platform/media/ColorConversion.h"
#include "platform/media/PixelBuffer.h"

namespace jx::test {

inline std::uint32_t mix(std::uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352dU;
  value ^= value >> 15;
  value *= 0x846ca68bU;
  value ^= value >> 16;
  return value;
}

// Frame `index` as BGRA, or as NV12 converted from it.
inline std::shared_ptr<media::PixelBuffer> syntheticPicture(int index, int width, int height,
                                                           media::PixelFormat format = media::PixelFormat::bgra) {
  auto bgra = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bgra->plane(0) + static_cast<std::ptrdiff_t>(y) * bgra->bytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t block = mix(static_cast<std::uint32_t>((x / 16 + index) * 7919 + (y / 16) * 104729));
      const std::uint32_t noise = mix(static_cast<std::uint32_t>(x * 31 + y * 17 + index * 65537)) & 15;
      row[x * 4 + 0] = static_cast<std::uint8_t>((block & 0xC0) + noise);
      row[x * 4 + 1] = static_cast<std::uint8_t>(((block >> 8) & 0xC0) + noise);
      row[x * 4 + 2] = static_cast<std::uint8_t>(((block >> 16) & 0xC0) + noise);
      row[x * 4 + 3] = 255;
    }
  }
  if (format == media::PixelFormat::bgra) return bgra;
  auto converted = media::PixelBuffer::create(format, width, height);
  media::convertPixels(*bgra, *converted);
  return converted;
}

struct BGRAColor {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
};

// The left half in one colour, the right half in another.
inline std::shared_ptr<media::PixelBuffer> twoColorPicture(int width, int height, BGRAColor left, BGRAColor right) {
  auto bgra = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bgra->plane(0) + static_cast<std::ptrdiff_t>(y) * bgra->bytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      const BGRAColor& color = x < width / 2 ? left : right;
      row[x * 4 + 0] = color.blue;
      row[x * 4 + 1] = color.green;
      row[x * 4 + 2] = color.red;
      row[x * 4 + 3] = 255;
    }
  }
  return bgra;
}

}  // namespace jx::test
