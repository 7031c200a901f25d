#include "platform/media/JPEGCompressor.h"

#include <gtest/gtest.h>

#include "support/media/SyntheticPictures.h"

namespace jx::media {
namespace {

TEST(JPEGCompressor, QualityOrdersSizesAndWrongInputFails) {
  auto compressor = JPEGCompressor::create(320, 192);
  ASSERT_TRUE(compressor);
  const auto picture = test::syntheticPicture(0, 320, 192);
  std::size_t previous = 0;
  for (int quality : {20, 50, 80, 95}) {
    auto bytes = (*compressor)->compress(*picture, quality);
    ASSERT_TRUE(bytes) << (*compressor)->lastError();
    EXPECT_GT(bytes->size(), previous) << quality;
    previous = bytes->size();
  }
  EXPECT_EQ((*compressor)->compress(*test::syntheticPicture(0, 320, 190), 80).error(), -EINVAL);
  EXPECT_EQ(JPEGCompressor::create(0, 10).error(), -EINVAL);

  const std::uint8_t garbage[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0, 0};
  EXPECT_FALSE(decompressJPEG(garbage));
  EXPECT_FALSE(decompressJPEG({}));
}

}  // namespace
}  // namespace jx::media
