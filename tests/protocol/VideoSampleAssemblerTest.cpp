/*
 * Follows encoded video from length-prefixed units to decoded pictures. The first tests give
 * VideoSampleAssembler hand-made units and check that parameter sets go into a format description
 * instead of the sample, that delimiters disappear, and that a description is rebuilt only on a
 * change. The parameterized tests run real encoder output through AnnexBConverter and FrameBuffer
 * on the sending side, then through header decoding, assembler and decoder in Receiver. The
 * assembler and decoder keep state between frames, so frames must arrive in order and the decoder
 * must be flushed before pictures are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/media/VideoDecoder.h"
#include "protocol/FrameHeader.h"
#include "protocol/NALUnits.h"
#include "protocol/VideoSampleAssembler.h"
#include "support/media/TestVideoEncoder.h"

namespace jx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Codec = FrameHeader::Codec;

// Builds both the assembler's input and the expected sample bytes, since a sample keeps its units
// in the same length-prefixed form.
Bytes prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) appendLengthPrefixed(out, unit);
  return out;
}

// Copies the sample's data into a vector so that it can be compared with the expected bytes.
Bytes sampleBytes(const media::VideoSample& sample) {
  return Bytes(sample.data().begin(), sample.data().end());
}

// The low five bits give the H.264 types: 9 for the delimiter, 5 for the IDR slice and 1 for the
// other slice.
const Bytes h264Delimiter{0x09, 0xF0}, idrSlice{0x65, 0x88, 0x84, 0x00}, nonIdrSlice{0x41, 0x9A, 0x02};

TEST(VideoSampleAssembler, H264KeepsParameterSetsOutOfTheSampleAndDropsDelimiters) {
  // The sets come from an encoder rather than being made up, because the assembler has to read a
  // picture size out of the SPS.
  const auto sets = test::parameterSetsFor(Codec::h264, 320, 240);
  const Bytes &sps = sets[0], &pps = sets[1];
  VideoSampleAssembler assembler(Codec::h264);

  auto first = assembler.assemble(prefixed({h264Delimiter, sps, pps, idrSlice}), 1'000);
  ASSERT_TRUE(first);
  // The outer layer tells whether the call succeeded, the inner one whether it made a sample,
  // hence the double dereference below.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(sampleBytes(**first), prefixed({idrSlice}));
  EXPECT_EQ((*first)->presentationTimeMicros(), 1'000);
  const auto description = assembler.formatDescription();
  ASSERT_TRUE(description);
  EXPECT_EQ((*first)->format(), description);
  EXPECT_EQ(assembler.dimensions(), (media::PictureSize{320, 240}));
  // Stored sets are looked up by NAL unit type, 7 for the SPS and 8 for the PPS, and keep their
  // header byte.
  EXPECT_EQ(assembler.parameterSets().at(7), sps);
  EXPECT_EQ(assembler.parameterSets().at(8), pps);

  // This unit carries no sets, so its format must come from the ones remembered from the first
  // call.
  auto next = assembler.assemble(prefixed({nonIdrSlice}), 2'000);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(sampleBytes(**next), prefixed({nonIdrSlice}));
  EXPECT_EQ((*next)->format(), description);

  // Units that are only sets and delimiters make no sample.
  auto setsOnly = assembler.assemble(prefixed({h264Delimiter, sps, pps}), 3'000);
  // Having nothing to show is a success with an empty result, not an error; the same goes for
  // empty input below.
  ASSERT_TRUE(setsOnly);
  EXPECT_FALSE(setsOnly->has_value());
  auto empty = assembler.assemble({}, 4'000);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST(VideoSampleAssembler, NothingComesOutBeforeTheFirstCompleteSetOfParameterSets) {
  const auto h264 = test::parameterSetsFor(Codec::h264, 64, 64);
  VideoSampleAssembler fresh(Codec::h264);
  auto slice = fresh.assemble(prefixed({nonIdrSlice}), 0);
  ASSERT_TRUE(slice);
  EXPECT_FALSE(slice->has_value());
  // The SPS is accepted, but without a PPS there is still no description, so even an IDR slice
  // gives no sample.
  auto spsOnly = fresh.assemble(prefixed({h264[0], idrSlice}), 0);
  ASSERT_TRUE(spsOnly);
  EXPECT_FALSE(spsOnly->has_value());
  EXPECT_FALSE(fresh.formatDescription());
  EXPECT_FALSE(fresh.dimensions());

  const auto hevc = test::parameterSetsFor(Codec::hevc, 64, 64);
  const Bytes hevcIdr{0x26, 0x01, 0xAF, 0x10};
  VideoSampleAssembler assembler(Codec::hevc);
  // Index 0 of the HEVC sets is the VPS, so this passes only the SPS and PPS.
  auto withoutVps = assembler.assemble(prefixed({hevc[1], hevc[2], hevcIdr}), 0);
  ASSERT_TRUE(withoutVps);
  EXPECT_FALSE(withoutVps->has_value());
  EXPECT_FALSE(assembler.formatDescription());
  // Brings only the missing VPS; the SPS and PPS are remembered from the call before, although
  // that call made no sample. The leading 0x46 unit is a delimiter (0x46 >> 1 is 35) and is
  // dropped.
  auto complete = assembler.assemble(prefixed({{0x46, 0x01, 0x50}, hevc[0], hevcIdr}), 0);
  ASSERT_TRUE(complete && complete->has_value());
  EXPECT_EQ(sampleBytes(**complete), prefixed({hevcIdr}));
  EXPECT_EQ(assembler.dimensions(), (media::PictureSize{64, 64}));

  EXPECT_THROW(VideoSampleAssembler{Codec::jpeg}, std::invalid_argument);
}

TEST(VideoSampleAssembler, RebuildsTheDescriptionOnlyWhenAParameterSetChanges) {
  const auto small = test::parameterSetsFor(Codec::h264, 320, 240);
  const auto large = test::parameterSetsFor(Codec::h264, 1280, 720);
  // The test means something only if the two sizes really give different SPS bytes.
  ASSERT_NE(small[0], large[0]);
  VideoSampleAssembler assembler(Codec::h264);

  ASSERT_TRUE(assembler.assemble(prefixed({small[0], small[1], idrSlice}), 0));
  const auto first = assembler.formatDescription();
  ASSERT_TRUE(assembler.assemble(prefixed({small[0], small[1], idrSlice}), 1));
  EXPECT_EQ(assembler.formatDescription(), first) << "repeated sets rebuild nothing";

  auto changed = assembler.assemble(prefixed({large[0], large[1], idrSlice}), 2);
  ASSERT_TRUE(changed && changed->has_value());
  EXPECT_NE(assembler.formatDescription(), first);
  // The sample that brought the new sets must already carry the new format, since its slices
  // belong to them.
  EXPECT_EQ((*changed)->format(), assembler.formatDescription());
  EXPECT_EQ(assembler.dimensions(), (media::PictureSize{1280, 720}));
}

TEST(VideoSampleAssembler, ARejectedParameterSetFailsTheCallAndKeepsThePreviousDescription) {
  const auto sets = test::parameterSetsFor(Codec::h264, 320, 240);
  VideoSampleAssembler assembler(Codec::h264);
  ASSERT_TRUE(assembler.assemble(prefixed({sets[0], sets[1], idrSlice}), 0));
  const auto previous = assembler.formatDescription();

  // The header byte still says type 7, so this is stored as an SPS, but what follows is too short
  // to be a valid one.
  const Bytes brokenSps{0x67, 0xFF};
  auto result = assembler.assemble(prefixed({brokenSps, sets[1], idrSlice}), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, VideoStreamError::Kind::formatDescription);
  EXPECT_LT(result.error().status, 0);
  // After a failure the two parts of the state differ on purpose: the old description stays in use
  // while the stored sets are the new ones. Sending the good sets again therefore counts as a
  // change and leads to a rebuild.
  EXPECT_EQ(assembler.formatDescription(), previous);
  EXPECT_EQ(assembler.parameterSets().at(7), brokenSps) << "the stored set is already the new one";

  // The next unit with the stream's real sets recovers.
  auto recovered = assembler.assemble(prefixed({sets[0], sets[1], idrSlice}), 2);
  ASSERT_TRUE(recovered && recovered->has_value());
  EXPECT_EQ(assembler.dimensions(), (media::PictureSize{320, 240}));
}

// One viewer's side of a stream: frame header, assembler and decoder.
struct Receiver {
  // In the initializers codec means the parameter, so the assembler does not read the member of
  // that name, which is initialized after it.
  explicit Receiver(Codec codec) : assembler(codec), codec(codec) {}

  // Takes one whole message, header and payload, through to the decoder. A failed ASSERT leaves
  // only this function, and the caller goes on with the next frame.
  void receive(std::span<const std::uint8_t> message) {
    const auto header = decodeFrameHeader(message);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->codec, codec);
    const auto payload = FrameHeader::payload(message);
    // The flag written by the sender must agree with what a scan of the payload's units finds.
    EXPECT_EQ(header->isKeyframe, isKeyFrame(codec, payload));
    if (header->isKeyframe) {
      // Decodable on its own: the first units are the codec's parameter sets in order.
      const auto units = H264::splitNALUnits(payload);
      const auto types = parameterSetTypes(codec);
      // Strictly more units than sets, so at least one unit of picture data follows them, and the
      // indexing below stays in range.
      ASSERT_GT(units.size(), types.size());
      for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(nalUnitType(codec, units[i].bytes), types[i]);
    }
    headers.push_back(*header);
    auto sample = assembler.assemble(payload, static_cast<std::int64_t>(header->timestampMicros));
    ASSERT_TRUE(sample) << "status " << sample.error().status;
    ASSERT_TRUE(sample->has_value());
    // The header's size comes from the sender while the assembler's comes from the parameter sets,
    // so this compares two separate sources.
    EXPECT_EQ(assembler.dimensions(), (media::PictureSize{static_cast<std::int32_t>(header->width),
                                                          static_cast<std::int32_t>(header->height)}));
    // A decoder may hold pictures back, so a frame can yield none now and its picture later, or
    // only in finish.
    take(decoder.decode(**sample));
  }

  // Has to follow the last frame, because pictures still held in the decoder come out only on the
  // flush.
  void finish() { take(decoder.flush()); }

  // Adds the pictures in the order the decoder gives them, which the checks by index depend on.
  void take(Expected<std::vector<media::DecodedPicture>, media::MediaStatus> decoded) {
    ASSERT_TRUE(decoded) << media::describeStatus(decoded.error());
    std::ranges::move(*decoded, std::back_inserter(pictures));
  }

  VideoSampleAssembler assembler;
  Codec codec;
  media::VideoDecoder decoder;
  std::vector<FrameHeader> headers;
  std::vector<media::DecodedPicture> pictures;
};

// What the sending side does with one encoder's output: Annex B to length-prefixed units, header in front.
void send(const test::EncodedStream& stream, Codec codec, int width, int height, std::uint64_t& seq,
          Receiver& receiver) {
  // A new converter for each stream, so sets from an earlier encoder cannot end up in front of
  // this one's key frames.
  AnnexBConverter converter(codec);
  // With global headers the parameter sets are here and not in the packets, so they must be added
  // before the first key frame is converted.
  converter.addParameterSets(stream.extradata);
  for (const auto& packet : stream.packets) {
    FrameBuffer frame(packet.bytes.size() + 256);
    EXPECT_TRUE(converter.convert(packet.bytes, packet.isKeyframe, frame));
    // The sequence number is the caller's and is raised before use, so the first frame gets 1 and
    // the numbering runs on over several streams sent to one receiver.
    frame.writeHeader({codec, packet.isKeyframe, ++seq,
                       static_cast<std::uint64_t>(1'700'000'000'000'000 + packet.presentationTimeMicros),
                       static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
    receiver.receive(frame.message());
  }
}

void expectPictures(const std::vector<media::DecodedPicture>& pictures, int count, int width, int height) {
  // Stops here on a wrong count, since the loop below indexes up to count.
  ASSERT_EQ(static_cast<int>(pictures.size()), count);
  for (int index = 0; index < count; ++index) {
    SCOPED_TRACE(index);
    const auto& picture = pictures[index];
    EXPECT_EQ(picture.size, (media::PictureSize{width, height}));
    EXPECT_EQ(picture.presentationTimeMicros,
              1'700'000'000'000'000 + index * test::TestVideoEncoder::frameIntervalMicros);
    // One luma byte per pixel with no row padding, so the plain average below covers exactly the
    // picture.
    ASSERT_EQ(picture.luma.size(), static_cast<std::size_t>(width) * height);
    const double mean = std::accumulate(picture.luma.begin(), picture.luma.end(), 0.0) / picture.luma.size();
    // Frames differ by 12 in luma: the right picture, decoded intact, is well within 3.
    EXPECT_NEAR(mean, test::TestVideoEncoder::meanLuma(index, width, height), 3.0);
  }
}

// One encoder setup; globalHeader chooses whether the parameter sets come apart from the packets
// or inside them.
struct EndToEndCase {
  const char* encoder;
  Codec codec;
  bool globalHeader;
};

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEnd, EncodedFramesSurviveFramingAndDecodeToPicturesOfTheRightSize) {
  const auto& param = GetParam();
  // With 16-pixel macroblocks, 330 by 186 is coded as 336 by 192, so a decoder that ignored the
  // cropping would give the wrong size.
  constexpr int width = 330, height = 186;  // not whole macroblocks: the size comes from the SPS cropping
  const auto stream = test::encodeFrames(
      {.encoder = param.encoder, .width = width, .height = height, .globalHeader = param.globalHeader}, 10, {6});
  ASSERT_EQ(stream.packets.size(), 10u);
  // A second key frame is needed to show how repeated parameter sets are handled in the middle of
  // a stream.
  ASSERT_EQ(std::ranges::count_if(stream.packets, &test::EncodedPacket::isKeyframe), 2);

  Receiver receiver(param.codec);
  std::uint64_t seq = 0;
  send(stream, param.codec, width, height, seq, receiver);
  const auto description = receiver.assembler.formatDescription();
  receiver.finish();

  ASSERT_EQ(receiver.headers.size(), 10u);
  // Numbers run from 1 without gaps, so no frame was lost or repeated on the way.
  for (std::size_t i = 0; i < receiver.headers.size(); ++i) EXPECT_EQ(receiver.headers[i].seq, i + 1);
  EXPECT_TRUE(receiver.headers.front().isKeyframe);
  expectPictures(receiver.pictures, 10, width, height);
  EXPECT_EQ(receiver.assembler.formatDescription(), description) << "the second key frame's sets rebuilt nothing";
}

TEST_P(EndToEnd, ANewSizeMidStreamReopensTheDecoderWithoutLosingPictures) {
  const auto& param = GetParam();
  Receiver receiver(param.codec);
  std::uint64_t seq = 0;
  // The first stream leaves globalHeader at its default; only the stream after the size change
  // varies with the parameter.
  const auto before = test::encodeFrames({.encoder = param.encoder, .width = 320, .height = 180}, 6);
  const auto after = test::encodeFrames(
      {.encoder = param.encoder, .width = 192, .height = 108, .globalHeader = param.globalHeader}, 6);
  // Both streams go to the same receiver and share seq, so the new size arrives as an ordinary key
  // frame with different parameter sets.
  send(before, param.codec, 320, 180, seq, receiver);
  send(after, param.codec, 192, 108, seq, receiver);
  receiver.finish();

  // All six pictures of the first size must survive the switch, including those the decoder still
  // held when the new format came.
  ASSERT_EQ(receiver.pictures.size(), 12u);
  // Each half is checked from index 0, because the timestamps and the test pictures of both
  // streams start over.
  expectPictures({receiver.pictures.begin(), receiver.pictures.begin() + 6}, 6, 320, 180);
  expectPictures({receiver.pictures.begin() + 6, receiver.pictures.end()}, 6, 192, 108);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, EndToEnd,
    ::testing::Values(EndToEndCase{"libx264", Codec::h264, false}, EndToEndCase{"libx264", Codec::h264, true},
                      EndToEndCase{"libx265", Codec::hevc, false}, EndToEndCase{"libx265", Codec::hevc, true}),
    [](const auto& info) {
      // GoogleTest needs a unique name for each instance, and codec plus header mode tells the
      // four apart.
      return std::string(name(info.param.codec)) + (info.param.globalHeader ? "GlobalHeader" : "InBand");
    });

}  // namespace
}  // namespace jx
