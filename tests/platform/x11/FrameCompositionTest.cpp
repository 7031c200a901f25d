// How a frame is made from a grab: the pointer blended in and clipped at the edges, the picture copied with
// opaque alpha, converted to NV12 like the media layer converts, and halved for a hiDPI display's logical size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/media/ColorConversion.h"
#include "platform/x11/FrameComposition.h"

namespace jx::x11 {
namespace {

// A picture in its own memory, rows padded beyond the pixels, the fourth byte left at `padding`.
struct Picture {
  Picture(int width, int height, std::uint32_t rgb, std::uint8_t padding = 0)
      : width(width),
        height(height),
        bytesPerRow(width * 4 + 12),
        bytes(static_cast<std::size_t>(bytesPerRow) * height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) set(x, y, rgb, padding);
  }
  void set(int x, int y, std::uint32_t rgb, std::uint8_t padding = 0) {
    std::uint8_t* pixel = bytes.data() + y * bytesPerRow + x * 4;
    pixel[0] = rgb & 0xFF;
    pixel[1] = (rgb >> 8) & 0xFF;
    pixel[2] = (rgb >> 16) & 0xFF;
    pixel[3] = padding;
  }
  std::uint32_t rgb(int x, int y) const { return view().pixel(x, y) & 0xFFFFFF; }
  media::BgraView view() { return {bytes.data(), width, height, bytesPerRow}; }
  media::ConstBgraView view() const { return media::ConstBgraView(bytes.data(), width, height, bytesPerRow); }
  int width;
  int height;
  int bytesPerRow;
  std::vector<std::uint8_t> bytes;
};

std::uint32_t pixelOf(const media::PixelBuffer& frame, int x, int y) {
  return media::ConstBgraView(frame.plane(0), frame.width(), frame.height(), frame.bytesPerRow(0)).pixel(x, y);
}

// The largest difference of any byte of `nv12` from the media layer's conversion of `bgra`.
int largestDifferenceFromConversion(const media::PixelBuffer& nv12, const media::PixelBuffer& bgra) {
  auto reference = media::PixelBuffer::create(media::PixelFormat::nv12, bgra.width(), bgra.height());
  if (!media::convertPixels(bgra, *reference)) return 256;
  int largest = 0;
  for (int plane = 0; plane < 2; ++plane)
    for (int row = 0; row < nv12.planeHeight(plane); ++row)
      for (int column = 0; column < nv12.rowBytes(plane); ++column)
        largest = std::max(largest, std::abs(nv12.plane(plane)[row * nv12.bytesPerRow(plane) + column] -
                                             reference->plane(plane)[row * reference->bytesPerRow(plane) + column]));
  return largest;
}

// Each channel of `under` seen through a premultiplied pixel of alpha `alpha` and colour `over`.
std::uint32_t blended(std::uint32_t over, std::uint32_t alpha, std::uint32_t under) {
  std::uint32_t result = 0;
  for (int shift : {0, 8, 16}) {
    const double channel = ((over >> shift) & 0xFF) + ((under >> shift) & 0xFF) * (255.0 - alpha) / 255.0;
    result |= static_cast<std::uint32_t>(std::lround(std::min(channel, 255.0))) << shift;
  }
  return result;
}

TEST(FrameCompositionTest, ThePointerIsBlendedAtItsHotSpotAndClippedAtEveryEdge) {
  // 3x3 pointer, hot spot in the middle: an opaque white centre, a half-transparent black ring corner, and
  // fully transparent elsewhere.
  CursorImage cursor{3, 3, 1, 1, std::vector<std::uint32_t>(9, 0)};
  cursor.pixels[4] = 0xFFFFFFFF;
  cursor.pixels[0] = 0x80000000;
  const std::uint32_t background = 0xC83264;
  struct Case {
    const char* name;
    int x;
    int y;
  };
  for (const Case& testCase :
       {Case{"inside", 2, 2}, Case{"over the top-left corner", 0, 0}, Case{"over the bottom-right corner", 4, 4},
        Case{"hot spot outside", -1, 2}, Case{"entirely outside", 7, 7}}) {
    SCOPED_TRACE(testCase.name);
    Picture picture(5, 5, background, 0x17);
    drawCursor(picture.view(), cursor, testCase.x, testCase.y);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        std::uint32_t expected = background;
        if (x == testCase.x && y == testCase.y) expected = 0xFFFFFF;
        if (x == testCase.x - 1 && y == testCase.y - 1) expected = blended(0, 0x80, background);
        EXPECT_EQ(picture.rgb(x, y), expected) << x << "," << y;
        EXPECT_EQ(picture.bytes[y * picture.bytesPerRow + x * 4 + 3], 0x17);
      }
    }
  }
  EXPECT_EQ(cursorBounds(cursor, 10, 20), (DisplayRect{9, 19, 3, 3}));
}

TEST(FrameCompositionTest, AFrameOfThePictureSizeIsAnOpaqueCopyOrTheMediaLayersConversion) {
  Picture picture(18, 6, 0x0000FF);  // 18 wide: the copy's vector loop and its remainder both run
  for (int y = 0; y < 6; ++y)
    for (int x = 9; x < 18; ++x) picture.set(x, y, 0xFF0000, static_cast<std::uint8_t>(x));
  std::vector<std::uint8_t> scratch;

  auto bgra = media::PixelBuffer::create(media::PixelFormat::bgra, 18, 6);
  ASSERT_TRUE(composeFrame(picture.view(), *bgra, scratch));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 18; ++x) ASSERT_EQ(pixelOf(*bgra, x, y), x < 9 ? 0xFF0000FFu : 0xFFFF0000u) << x << "," << y;

  auto nv12 = media::PixelBuffer::create(media::PixelFormat::nv12, 18, 6);
  ASSERT_TRUE(composeFrame(picture.view(), *nv12, scratch));
  EXPECT_EQ(largestDifferenceFromConversion(*nv12, *bgra), 0);
  EXPECT_TRUE(scratch.empty());  // nothing scaled, nothing kept
}

TEST(FrameCompositionTest, ALogicalFrameOfAHiDPIDisplayTakesTheMeanOfEachTwoByTwoBlock) {
  // Left half red, right half blue, and one block of black and white pixels that averages to grey.
  Picture picture(8, 4, 0xFF0000);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) picture.set(x, y, 0x0000FF);
  picture.set(0, 0, 0x000000);
  picture.set(1, 1, 0x000000);
  picture.set(1, 0, 0xFFFFFF);
  picture.set(0, 1, 0xFFFFFF);
  std::vector<std::uint8_t> scratch;
  auto half = media::PixelBuffer::create(media::PixelFormat::bgra, 4, 2);
  ASSERT_TRUE(composeFrame(picture.view(), *half, scratch));
  EXPECT_NEAR(static_cast<int>(pixelOf(*half, 0, 0) & 0xFF), 128, 1);
  EXPECT_EQ(pixelOf(*half, 0, 0) >> 24, 0xFFu);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      if (x == 0 && y == 0) continue;
      EXPECT_EQ(pixelOf(*half, x, y), x < 2 ? 0xFFFF0000u : 0xFF0000FFu) << x << "," << y;
    }
  }

  // The NV12 frame of the same picture is the conversion of that halved picture.
  auto nv12 = media::PixelBuffer::create(media::PixelFormat::nv12, 4, 2);
  ASSERT_TRUE(composeFrame(picture.view(), *nv12, scratch));
  EXPECT_LE(largestDifferenceFromConversion(*nv12, *half), 1);
}

TEST(FrameCompositionTest, AnEmptyPictureMakesNoFrame) {
  std::vector<std::uint8_t> scratch;
  auto frame = media::PixelBuffer::create(media::PixelFormat::bgra, 4, 4);
  EXPECT_FALSE(composeFrame(media::ConstBgraView(nullptr, 4, 4, 16), *frame, scratch));
  Picture picture(4, 4, 0);
  EXPECT_FALSE(composeFrame(media::ConstBgraView(picture.bytes.data(), 0, 4, 16), *frame, scratch));
}

}  // namespace
}  // namespace jx::x11
