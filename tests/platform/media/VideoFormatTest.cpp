/*
 * Builds decoder configurations from the parameter sets of real encoders and checks their bytes,
 * then wraps a payload in a VideoSample and hands it to a decoder. The sets are passed as spans
 * over byte vectors that the test keeps alive. Bad sets must come back as negative status codes
 * that have a description.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/media/VideoDecoder.h"
#include "platform/media/VideoFormat.h"
#include "support/media/TestVideoEncoder.h"

namespace jx::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Sets = std::vector<std::span<const std::uint8_t>>;

// The spans point into the given vectors, so those must outlive the result.
Sets views(const std::vector<Bytes>& sets) {
  return Sets(sets.begin(), sets.end());
}

TEST(VideoFormatDescription, BuildsAvcConfigurationFromH264Sets) {
  const auto sets = test::parameterSetsFor(FrameHeader::Codec::h264, 330, 186);
  ASSERT_EQ(sets.size(), 2u);
  const auto description = VideoFormatDescription::create(VideoCodec::h264, views(sets));
  ASSERT_TRUE(description);
  EXPECT_EQ((*description)->dimensions(), (PictureSize{330, 186}));
  const auto config = (*description)->decoderConfiguration();
  // Six leading bytes, a two-byte SPS length, the PPS count and a two-byte PPS length make 11
  // beside the sets themselves. The check also guards the indexing that follows.
  ASSERT_GT(config.size(), 11 + sets[0].size() + sets[1].size() - 1);
  EXPECT_EQ(config[0], 1);
  EXPECT_EQ(config[1], sets[0][1]);  // profile, compatibility and level copied from the SPS
  EXPECT_EQ(config[3], sets[0][3]);
  // The low two bits hold the length size less one, 3 for four bytes; the other six bits are ones.
  EXPECT_EQ(config[4], 0xFF) << "4-byte NAL lengths";
  EXPECT_EQ(config[5], 0xE1) << "one SPS";
  EXPECT_EQ((config[6] << 8) | config[7], static_cast<int>(sets[0].size()));
  EXPECT_TRUE(std::ranges::equal(config.subspan(8, sets[0].size()), sets[0]));
}

TEST(VideoFormatDescription, BuildsHevcConfigurationFromHevcSets) {
  const auto sets = test::parameterSetsFor(FrameHeader::Codec::hevc, 330, 186);
  ASSERT_EQ(sets.size(), 3u);
  const auto description = VideoFormatDescription::create(VideoCodec::hevc, views(sets));
  ASSERT_TRUE(description);
  EXPECT_EQ((*description)->dimensions(), (PictureSize{330, 186}));
  const auto config = (*description)->decoderConfiguration();
  // 23 fixed bytes come before the first array, which starts at config[23]; the low six bits there
  // are the NAL type.
  ASSERT_GT(config.size(), 23u);
  EXPECT_EQ(config[0], 1);
  EXPECT_EQ(config[21] & 0x03, 3) << "4-byte NAL lengths";
  EXPECT_EQ(config[22], 3) << "VPS, SPS and PPS arrays";
  EXPECT_EQ(config[23] & 0x3F, 32);
}

TEST(VideoFormatDescription, RejectsIncompleteOrUnreadableSets) {
  const auto h264 = test::parameterSetsFor(FrameHeader::Codec::h264, 64, 64);
  const Bytes empty;
  const Bytes garbageSps{0x67, 0xFF};
  // One byte more than a 16-bit length field can express.
  const Bytes tooLong(0x10000, 0x68);
  struct Case {
    const char* what;
    VideoCodec codec;
    Sets sets;
  };
  // The HEVC case passes three sets, the right number, so it is their content that gets refused.
  const Case cases[] = {
      {"SPS alone", VideoCodec::h264, {h264[0]}},
      {"H.264 sets as HEVC", VideoCodec::hevc, {h264[0], h264[0], h264[1]}},
      {"empty PPS", VideoCodec::h264, {h264[0], empty}},
      {"PPS of 65536 bytes", VideoCodec::h264, {h264[0], tooLong}},
      {"unreadable SPS", VideoCodec::h264, {garbageSps, h264[1]}},
      {"PPS in the SPS place", VideoCodec::h264, {h264[1], h264[0]}},
  };
  for (const auto& c : cases) {
    const auto description = VideoFormatDescription::create(c.codec, c.sets);
    ASSERT_FALSE(description) << c.what;
    EXPECT_LT(description.error(), 0) << c.what;
    EXPECT_FALSE(describeStatus(description.error()).empty());
  }
}

TEST(VideoSample, CopiesTheBytesAndKeepsTheDescription) {
  const auto sets = test::parameterSetsFor(FrameHeader::Codec::h264, 64, 64);
  const auto description = VideoFormatDescription::create(VideoCodec::h264, views(sets));
  ASSERT_TRUE(description);
  Bytes data{0, 0, 0, 2, 0x65, 0x88};
  auto sample = VideoSample::create(*description, data, 123'456);
  ASSERT_TRUE(sample);
  // Changes the source after the sample was made; a sample that merely referred to data would show
  // the 0 in the next check.
  data[4] = 0;
  EXPECT_EQ(Bytes(sample->data().begin(), sample->data().end()), (Bytes{0, 0, 0, 2, 0x65, 0x88}));
  EXPECT_EQ(sample->presentationTimeMicros(), 123'456);
  EXPECT_EQ(sample->format(), *description);

  // Garbage in a sample is the decoder's error, never a crash.
  VideoDecoder decoder;
  const auto decoded = decoder.decode(*sample);
  // An error and an empty list of pictures are both accepted; a decoded picture is not.
  if (decoded) {
    EXPECT_TRUE(decoded->empty());
  }
}

}  // namespace
}  // namespace jx::media
