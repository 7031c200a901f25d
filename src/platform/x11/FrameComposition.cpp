/*
 * Builds a video frame from a screen picture, in BGRA or NV12. drawCursor blends the pointer into
 * a writable picture, clipped by the rectangle from cursorBounds. composeFrame then picks one of
 * four paths by frame format and by whether the sizes match, and only the scaled NV12 path goes
 * through the scratch buffer. A pointer that is to show in the frame has to be drawn before
 * composeFrame reads the picture.
 */
#include "platform/x11/FrameComposition.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jx::x11 {

namespace {

// Copies one row of pixels with the fourth byte set to 255 in a single pass (copying and then fixing the
// alpha would read and write the whole frame twice).
void copyRowOpaque(const std::uint8_t* __restrict source, std::uint8_t* __restrict target, int width) {
  int x = 0;
#if defined(__SSE2__)
  // Alpha is the top byte of each little-endian 32-bit pixel. Loads and stores are unaligned, so
  // rows may start at any address. The loop below finishes the last zero to three pixels: a width
  // of 10 takes two vector passes and two single pixels.
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 4 <= width; x += 4) {
    __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x * 4), _mm_or_si128(pixels, opaque));
  }
#endif
  for (; x < width; ++x) {
    std::memcpy(target + x * 4, source + x * 4, 3);
    target[x * 4 + 3] = 0xFF;
  }
}

void makeOpaque(std::uint8_t* pixels, int bytesPerRow, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * bytesPerRow;
    for (int x = 0; x < width; ++x) row[x * 4 + 3] = 0xFF;
  }
}

bool toNV12(const media::ConstBgraView& picture, media::PixelBuffer& frame) {
  // libyuv's ARGB is B, G, R, A in memory, which matches the picture's layout. It returns 0 on
  // success.
  return libyuv::ARGBToNV12(picture.data, picture.bytesPerRow, frame.plane(0), frame.bytesPerRow(0), frame.plane(1),
                            frame.bytesPerRow(1), frame.width(), frame.height()) == 0;
}

}  // namespace

DisplayRect cursorBounds(const CursorImage& cursor, std::int64_t x, std::int64_t y) {
  return {x - cursor.hotX, y - cursor.hotY, cursor.width, cursor.height};
}

void drawCursor(const media::BgraView& target, const CursorImage& cursor, std::int64_t x, std::int64_t y) {
  if (cursor.isEmpty() || cursor.pixels.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return;
  const DisplayRect bounds = cursorBounds(cursor, x, y);
  const std::int64_t left = std::max<std::int64_t>(bounds.x, 0);
  const std::int64_t top = std::max<std::int64_t>(bounds.y, 0);
  const std::int64_t right = std::min<std::int64_t>(bounds.maxX(), target.width);
  const std::int64_t bottom = std::min<std::int64_t>(bounds.maxY(), target.height);
  for (std::int64_t row = top; row < bottom; ++row) {
    // Shifted by bounds.x so that it can be indexed by target column: with bounds.x at -5, column
    // 0 reads the cursor row's pixel 5.
    const std::uint32_t* source = cursor.pixels.data() + (row - bounds.y) * cursor.width - bounds.x;
    std::uint8_t* line = target.data + row * target.bytesPerRow;
    for (std::int64_t column = left; column < right; ++column) {
      const std::uint32_t argb = source[column];
      const std::uint32_t alpha = argb >> 24;
      // Only a fully zero pixel is skipped. With premultiplied colour, zero alpha and a nonzero
      // colour still adds light to the target.
      if (alpha == 0 && (argb & 0xFFFFFF) == 0) continue;
      std::uint8_t* pixel = line + column * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t premultiplied = (argb >> (8 * channel)) & 0xFF;
        // The 127 rounds the division: colour 100 at alpha 128 over 200 gives 100 + (25400 + 127)
        // / 255 = 200. The clamp below covers cursors whose colour exceeds their alpha, where the
        // sum could pass 255.
        const std::uint32_t blended = premultiplied + (pixel[channel] * (255 - alpha) + 127) / 255;
        pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(blended, 255));
      }
    }
  }
}

bool composeFrame(const media::ConstBgraView& picture, media::PixelBuffer& frame, std::vector<std::uint8_t>& scratch) {
  if (!picture.data || picture.width < 1 || picture.height < 1) return false;
  const int width = frame.width();
  const int height = frame.height();
  const bool scaled = picture.width != width || picture.height != height;
  if (frame.format() == media::PixelFormat::bgra) {
    if (!scaled) {
      // Copied row by row, since the two sides may have different row lengths in bytes.
      for (int y = 0; y < height; ++y)
        copyRowOpaque(picture.data + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow,
                      frame.plane(0) + static_cast<std::ptrdiff_t>(y) * frame.bytesPerRow(0), width);
      return true;
    }
    if (libyuv::ARGBScale(picture.data, picture.bytesPerRow, picture.width, picture.height, frame.plane(0),
                          frame.bytesPerRow(0), width, height, libyuv::kFilterBox) != 0)
      return false;
    // Scaling carries the picture's fourth bytes along, and those may hold anything.
    makeOpaque(frame.plane(0), frame.bytesPerRow(0), width, height);
    return true;
  }
  if (!scaled) return toNV12(picture, frame);
  const int scaledBytesPerRow = width * 4;
  // The vector keeps its capacity, so frames of an unchanged size reuse the same memory.
  scratch.resize(static_cast<std::size_t>(scaledBytesPerRow) * height);
  if (libyuv::ARGBScale(picture.data, picture.bytesPerRow, picture.width, picture.height, scratch.data(),
                        scaledBytesPerRow, width, height, libyuv::kFilterBox) != 0)
    return false;
  return toNV12(media::ConstBgraView(scratch.data(), width, height, scaledBytesPerRow), frame);
}

}  // namespace jx::x11
