/*
 * Runs synthetic frames through the H.264 encoder and the encoders the factory hands out, and
 * checks what comes back. Frames go in through encode(), and the images arrive by the callback
 * that Collected supplies, so the callback is set before the first frame; the tests read the
 * images straight after encode() returns. H.264 output is split into its units to check their
 * types and order, then decoded again to show that each frame survives. The rate tests need no
 * frames and read the session's settings instead.
 */
#include "webrtc/LowLatencyH264Encoder.h"

#include <gtest/gtest.h>

#include "platform/media/VideoDecoder.h"
#include "protocol/NALUnits.h"
#include "protocol/VideoSampleAssembler.h"
#include "support/media/SyntheticPictures.h"

namespace jx {
namespace {

using rtc::VideoFrameType;

// The callback captures this, so the object must stay in place while frames are being encoded.
// Images are copied and can be read after the callback returns.
struct Collected {
  std::vector<rtc::EncodedImage> images;
  rtc::VideoEncoder::Callback callback() {
    return [this](const rtc::EncodedImage& image, const rtc::CodecSpecificInfo&) {
      images.push_back(image);
      return true;
    };
  }
};

// Timestamps start at one second and step by about a thirtieth: frame 2 is at 1,066,666,666 ns.
rtc::VideoFrame frameAt(int index, int width = 640, int height = 360) {
  return {test::syntheticPicture(index, width, height), 0, 1'000'000'000LL + index * 33'333'333LL};
}

rtc::VideoEncoderSettings settings(int width, int height, std::uint32_t kbps = 2500, std::uint32_t fps = 30) {
  rtc::VideoEncoderSettings settings;
  settings.name = "H264";
  settings.width = width;
  settings.height = height;
  settings.startBitrateKbps = kbps;
  settings.maxFramerate = fps;
  settings.mode = rtc::VideoCodecMode::screensharing;
  return settings;
}

// The span points at a local, so it is good only for the length of the call.
int encode(rtc::VideoEncoder& encoder, const rtc::VideoFrame& frame, bool key = false) {
  const VideoFrameType type = key ? VideoFrameType::key : VideoFrameType::delta;
  return encoder.encode(frame, std::span(&type, 1));
}

// The units of an Annex B access unit, checking that each sits behind a 4-byte start code.
std::vector<std::span<const std::uint8_t>> startCodeUnits(const std::vector<std::uint8_t>& bytes) {
  // The units are views into bytes, which is why pointer subtraction gives their offsets below,
  // and why the caller's buffer must outlive the result.
  std::vector<std::span<const std::uint8_t>> units = splitAnnexB(bytes);
  std::size_t offset = 0;
  for (const auto& unit : units) {
    const std::size_t at = static_cast<std::size_t>(unit.data() - bytes.data());
    // Four bytes must fit between the end of the previous unit and this one: the first unit starts
    // at 4 or later. This also shows a 3-byte start code as a failure.
    EXPECT_GE(at, offset + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at - 4),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at)),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
    offset = at + unit.size();
  }
  return units;
}

std::vector<std::uint8_t> types(const rtc::EncodedImage& image) {
  std::vector<std::uint8_t> result;
  // The low five bits of a unit's first byte are its H.264 type: 0x67 & 0x1F is 7, a sequence
  // parameter set.
  for (const auto& unit : startCodeUnits(image.buffer)) result.push_back(unit[0] & 0x1F);
  return result;
}

struct RateCase {
  std::int64_t bitrate;
  std::int64_t frameRate;
  std::int64_t limitBytes;
  friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.bitrate << " bit/s at " << c.frameRate; }
};

class RateFormulaTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateFormulaTest, LimitIsOneAndAHalfTimesTheAverageInBytesPerSecond) {
  const auto& [bitrate, frameRate, limitBytes] = GetParam();
  const auto rate = LowLatencyH264Encoder::rateSettings(bitrate, frameRate);
  EXPECT_EQ(rate.averageBitrate, bitrate);
  EXPECT_EQ(rate.dataRateLimitBytes, limitBytes);
  EXPECT_EQ(rate.frameRate, frameRate);
}

// 2,500,000 bit/s is 312,500 bytes, and half as much again is 468,750. The last case fixes the
// rounding: 7 bits make 0 whole bytes before the factor is applied, so the limit is 0, where
// multiplying first would give 1.
INSTANTIATE_TEST_SUITE_P(Rates, RateFormulaTest,
                         ::testing::Values(RateCase{2'500'000, 30, 468'750}, RateCase{1'000'003, 60, 187'500},
                                           RateCase{8'000'000, 30, 1'500'000}, RateCase{7, 30, 0}));

TEST(LowLatencyH264EncoderTest, StartSettingsGiveTheSessionItsRateAndASetBitrateKeepsTheFrameRate) {
  LowLatencyH264Encoder encoder;
  ASSERT_EQ(encoder.startEncode(settings(640, 360, 2500, 0), 1), rtc::kVideoCodecOk);
  // A frame rate of 0 in the settings is raised to 1, and the session gets that value too.
  EXPECT_EQ(encoder.frameRate(), 1);
  auto rate = encoder.sessionRate();
  ASSERT_TRUE(rate);
  EXPECT_EQ(*rate, (media::VideoRateSettings{1, 2'500'000, 468'750}));

  LowLatencyH264Encoder sixty;
  ASSERT_EQ(sixty.startEncode(settings(640, 360, 2500, 60), 1), rtc::kVideoCodecOk);
  // The 15 passed here is not taken up: the session stays at the 60 it started with. 4000 kbit/s
  // is 500,000 bytes, and one and a half times that is 750,000.
  EXPECT_EQ(sixty.setBitrate(4000, 15), rtc::kVideoCodecOk);
  EXPECT_EQ(sixty.sessionRate(), (media::VideoRateSettings{60, 4'000'000, 750'000}));
}

TEST(LowLatencyH264EncoderTest, KeyFramesLeadWithTheParameterSetsAndDeltaFramesCarryNone) {
  LowLatencyH264Encoder encoder;
  Collected collected;
  encoder.setCallback(collected.callback());
  ASSERT_EQ(encoder.startEncode(settings(640, 360), 1), rtc::kVideoCodecOk);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(encode(encoder, frameAt(i)), rtc::kVideoCodecOk);
  // A new size rebuilds the session: the next frame is an IDR behind SPS and PPS.
  ASSERT_EQ(encode(encoder, frameAt(4, 800, 450)), rtc::kVideoCodecOk);
  ASSERT_EQ(encode(encoder, frameAt(5, 800, 450)), rtc::kVideoCodecOk);
  // The engine asks for a key frame (a viewer's picture loss indication).
  ASSERT_EQ(encode(encoder, frameAt(6, 800, 450), true), rtc::kVideoCodecOk);
  ASSERT_EQ(collected.images.size(), 7u);

  // The first frame, the first at the new size and the requested one. Frame 4 was not asked for as
  // a key frame, so the size change alone must have made it one.
  for (std::size_t index : {0u, 4u, 6u}) {
    const auto& image = collected.images[index];
    SCOPED_TRACE(index);
    EXPECT_EQ(image.frameType, VideoFrameType::key);
    ASSERT_GE(image.buffer.size(), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(image.buffer.begin(), image.buffer.begin() + 5),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67}));
    const auto unitTypes = types(image);
    // Types 7 and 8 are the parameter sets and 5 is an IDR slice. Other units may stand between
    // them, so the slice is looked for at the end.
    ASSERT_GE(unitTypes.size(), 3u);
    EXPECT_EQ(unitTypes[0], 7);
    EXPECT_EQ(unitTypes[1], 8);
    EXPECT_EQ(unitTypes.back(), 5);
    // Constrained baseline: profile 66 with constraint_set1.
    const auto sps = startCodeUnits(image.buffer)[0];
    // Byte 0 is the unit's header, so the profile is at 1 and the constraint flags are at 2,
    // counted from the top bit: set 0 is 0x80 and set 1 is 0x40.
    EXPECT_EQ(sps[1], 66);
    EXPECT_TRUE(sps[2] & 0x40);
  }
  for (std::size_t index : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(collected.images[index].frameType, VideoFrameType::delta);
    // Type 1 is a slice of a non-IDR picture; a parameter set would show as 7 or 8.
    for (std::uint8_t type : types(collected.images[index])) EXPECT_EQ(type, 1);
  }
  EXPECT_EQ(collected.images[3].encodedWidth, 640);
  EXPECT_EQ(collected.images[4].encodedWidth, 800);
  EXPECT_EQ(collected.images[4].encodedHeight, 450);
  EXPECT_EQ(collected.images[2].rtpTimeStamp, frameAt(2).timeStamp());
  // Whole milliseconds, rounded down: 1,066,666,666 ns becomes 1066.
  EXPECT_EQ(collected.images[2].captureTimeMs, frameAt(2).timeStampNs / 1'000'000);
  EXPECT_EQ(collected.images[2].contentType, rtc::VideoContentType::screenshare);

  // Every frame decodes.
  VideoSampleAssembler assembler(FrameHeader::Codec::h264);
  media::VideoDecoder decoder;
  int pictures = 0;
  for (const auto& image : collected.images) {
    std::vector<std::uint8_t> prefixed;
    // The assembler takes units behind their lengths, not start codes. One assembler and one
    // decoder serve all the images in order, because delta frames carry no parameter sets and
    // build on the pictures before them.
    for (const auto& unit : splitAnnexB(image.buffer)) appendLengthPrefixed(prefixed, unit);
    auto sample = assembler.assemble(prefixed, image.captureTimeMs * 1000);
    ASSERT_TRUE(sample);
    ASSERT_TRUE(*sample);
    auto decoded = decoder.decode(**sample);
    ASSERT_TRUE(decoded);
    for (const auto& picture : *decoded) {
      // The count so far tells the size to expect, as pictures come out in order: four at 640,
      // then three at 800.
      EXPECT_EQ(picture.size.width, pictures < 4 ? 640 : 800);
      ++pictures;
    }
  }
  // A decoder may hold pictures back, so those that come out only at the flush are added before
  // the total is compared.
  auto rest = decoder.flush();
  ASSERT_TRUE(rest);
  EXPECT_EQ(pictures + static_cast<int>(rest->size()), 7);
}

TEST(LowLatencyH264EncoderTest, WithoutAFrameOrSessionNothingIsEncoded) {
  LowLatencyH264Encoder encoder;
  Collected collected;
  encoder.setCallback(collected.callback());
  EXPECT_EQ(encoder.startEncode(settings(0, 0), 1), rtc::kVideoCodecError);
  // Neither the refused start nor the empty frame may deliver an image: the next check finds a
  // single one, from the real frame.
  EXPECT_EQ(encode(encoder, rtc::VideoFrame{}), rtc::kVideoCodecError);
  // A frame still builds the session it needs.
  EXPECT_EQ(encode(encoder, frameAt(0)), rtc::kVideoCodecOk);
  ASSERT_EQ(collected.images.size(), 1u);
  EXPECT_EQ(collected.images[0].frameType, VideoFrameType::key);
  // Released: no more frames reach the callback.
  encoder.release();
  // The result is left unchecked; what counts is that the number of images stays at one.
  encode(encoder, frameAt(1));
  EXPECT_EQ(collected.images.size(), 1u);
}

TEST(EncoderFactoryTest, OursForEveryH264DescriptionTheDefaultsOtherwise) {
  EncoderFactory factory;
  const auto codecs = factory.supportedCodecs();
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[0].name, "H264");
  EXPECT_EQ(codecs[0].parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(codecs[1].name, "VP8");
  // The name alone decides: a description without parameters and one with another profile and
  // packetization mode both get our encoder.
  for (const auto& info : {rtc::VideoCodecInfo{"H264", {}},
                           rtc::VideoCodecInfo{"H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "0"}}}}) {
    auto encoder = factory.createEncoder(info);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(dynamic_cast<LowLatencyH264Encoder*>(encoder.get()));
  }
  auto vp8 = factory.createEncoder({"VP8", {}});
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->implementationName(), "libvpx");
  EXPECT_FALSE(factory.createEncoder({"AV1", {}}));
}

TEST(EncoderFactoryTest, TheVP8EncoderMakesKeyFramesOnRequestAndOnANewSize) {
  // The factory is a temporary that is gone after this statement, so the encoder must work without
  // it.
  auto vp8 = EncoderFactory().createEncoder({"VP8", {}});
  Collected collected;
  vp8->setCallback(collected.callback());
  ASSERT_EQ(vp8->startEncode(settings(640, 360), 2), rtc::kVideoCodecOk);
  for (int i = 0; i < 3; ++i) encode(*vp8, frameAt(i));
  encode(*vp8, frameAt(3), true);
  encode(*vp8, frameAt(4, 320, 180));
  ASSERT_EQ(collected.images.size(), 5u);
  const std::vector<VideoFrameType> expected{VideoFrameType::key, VideoFrameType::delta, VideoFrameType::delta,
                                             VideoFrameType::key, VideoFrameType::key};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(collected.images[i].frameType, expected[i]) << i;
  // A VP8 key frame starts with a clear inverse-key bit and the start code 9d 01 2a.
  const auto& key = collected.images[3].buffer;
  // A VP8 key frame opens with a 3-byte tag, the 3-byte start code and 4 bytes of dimensions, ten
  // in all, so the start code begins at index 3.
  ASSERT_GE(key.size(), 10u);
  EXPECT_EQ(key[0] & 1, 0);
  EXPECT_EQ(key[3], 0x9d);
  EXPECT_EQ(key[4], 0x01);
  EXPECT_EQ(key[5], 0x2a);
  EXPECT_EQ(collected.images[4].encodedWidth, 320);
}

}  // namespace
}  // namespace jx
