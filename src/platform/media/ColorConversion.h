#pragma once
// Colour conversion between captured pictures and what the encoders take, on libyuv (BGRA to I420 takes well under
// a millisecond at 1080p, many times less than libswscale). YUV is BT.601, video range, as the encoders declare it.

#include <array>
#include <cstdint>

#include "platform/media/PixelBuffer.h"

namespace jx::media {

// The planes of a 4:2:0 picture to write: three for I420 (Y, Cb, Cr), two for NV12 (Y, interleaved CbCr).
struct YUVPlanes {
  std::array<std::uint8_t*, 3> data{};
  std::array<int, 3> bytesPerRow{};
};

// Each converts the top-left width x height of `source` (no larger than it) and returns false for a size outside
// the source. Any source format works; a source already in the target layout is copied.
bool convertToI420(const PixelBuffer& source, const YUVPlanes& destination, int width, int height);
bool convertToNV12(const PixelBuffer& source, const YUVPlanes& destination, int width, int height);
bool convertToBGRA(const PixelBuffer& source, std::uint8_t* destination, int bytesPerRow, int width, int height);

// Fills `destination` (same size as `source`, any format) from `source`; false when the sizes differ. What a capture
// uses to deliver '420v' pictures from a BGRA grab.
bool convertPixels(const PixelBuffer& source, PixelBuffer& destination);

}  // namespace jx::media
