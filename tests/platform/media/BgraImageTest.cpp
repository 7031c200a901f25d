// BGRA images: the box downscale keeps plain areas exact and averages detail, enlarging works, PNG files
// read back as written.

#include <gtest/gtest.h>

#include <png.h>

#include <cstring>

#include "platform/media/BgraImage.h"
#include "support/TestSupport.h"

namespace jx::media {
namespace {

void fill(BgraImage& image, std::uint32_t (*colourAt)(int x, int y)) {
  BgraView view = image.view();
  for (int y = 0; y < view.height; ++y)
    for (int x = 0; x < view.width; ++x) {
      std::uint32_t colour = colourAt(x, y);
      std::memcpy(view.data + y * view.bytesPerRow + x * 4, &colour, 4);  // little-endian: B, G, R, A
    }
}

TEST(BgraImage, BoxDownscaleKeepsPlainAreasExactAtAnyRatio) {
  struct Case {
    int width, height, targetWidth, targetHeight;
  };
  for (const Case& c : {Case{1920, 1080, 480, 270}, Case{2560, 1440, 480, 270}, Case{1366, 768, 480, 269},
                        Case{800, 600, 480, 360}, Case{3840, 1, 480, 1}, Case{7, 5, 7, 5}}) {
    BgraImage source(c.width, c.height);
    // Left half white, right half a colour with every channel odd.
    fill(source, [](int x, int) -> std::uint32_t { return x < 0 ? 0 : 0xFFFFFFFF; });
    BgraView view = source.view();
    for (int y = 0; y < c.height; ++y)
      for (int x = c.width / 2; x < c.width; ++x)
        std::memcpy(view.data + y * view.bytesPerRow + x * 4, "\x11\x33\x55\xFF", 4);
    BgraImage target(c.targetWidth, c.targetHeight);
    ASSERT_TRUE(scaleBgra(source.view(), target.view()));
    EXPECT_EQ(target.pixel(0, 0), 0xFFFFFFFFu) << c.width << "x" << c.height;
    EXPECT_EQ(target.pixel(c.targetWidth - 1, c.targetHeight - 1), 0xFF553311u) << c.width << "x" << c.height;
  }
}

TEST(BgraImage, BoxDownscaleAveragesDetail) {
  // A one-pixel checkerboard of black and white becomes an even grey, not a pattern of aliasing.
  BgraImage checkerboard(1920, 1080);
  fill(checkerboard, [](int x, int y) -> std::uint32_t { return (x + y) % 2 ? 0xFFFFFFFF : 0xFF000000; });
  BgraImage thumbnail(480, 270);
  ASSERT_TRUE(scaleBgra(checkerboard.view(), thumbnail.view()));
  for (auto [x, y] : {std::pair{0, 0}, {17, 91}, {479, 269}}) EXPECT_EQ(thumbnail.pixel(x, y), 0xFF808080u);
  // A 3x3 box of 0..8 in blue averages to 4.
  BgraImage ramp(3, 3);
  fill(ramp, [](int x, int y) -> std::uint32_t { return 0xFF000000u | static_cast<std::uint32_t>(y * 3 + x); });
  BgraImage one(1, 1);
  ASSERT_TRUE(scaleBgra(ramp.view(), one.view()));
  EXPECT_EQ(one.pixel(0, 0), 0xFF000004u);
}

TEST(BgraImage, EnlargingAndRefusals) {
  BgraImage small(2, 2);
  fill(small, [](int, int) -> std::uint32_t { return 0xFF204060; });
  BgraImage large(480, 480);
  ASSERT_TRUE(scaleBgra(small.view(), large.view()));
  EXPECT_EQ(large.pixel(240, 240), 0xFF204060u);
  EXPECT_FALSE(scaleBgra(ConstBgraView{}, large.view()));
  EXPECT_FALSE(scaleBgra(small.view(), BgraView{}));
  EXPECT_THROW(BgraImage(0, 10), std::invalid_argument);
  EXPECT_THROW(BgraImage(10, BgraImage::kMaximumSide + 1), std::invalid_argument);
}

TEST(BgraImage, PngReadsBackAsWritten) {
  test::TempFolder folder;
  BgraImage image(33, 17);
  fill(image, [](int x, int y) -> std::uint32_t {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 7 << 16 | y * 13 << 8 | (x ^ y));
  });
  auto path = folder.path() / "picture.png";
  ASSERT_TRUE(writePng(path, image.view()));

  png_image read;
  std::memset(&read, 0, sizeof read);
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&read, path.c_str())) << read.message;
  EXPECT_EQ(read.width, 33u);
  EXPECT_EQ(read.height, 17u);
  read.format = PNG_FORMAT_BGRA;
  BgraImage back(33, 17);
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, back.view().data, back.bytesPerRow(), nullptr)) << read.message;
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) ASSERT_EQ(back.pixel(x, y), image.pixel(x, y)) << x << "," << y;

  EXPECT_FALSE(writePng(folder.path() / "missing" / "picture.png", image.view()));
}

}  // namespace
}  // namespace jx::media
