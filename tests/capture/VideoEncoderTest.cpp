/*
 * Feeds synthetic pictures to real H.264 and HEVC encoders and checks what comes out: key frame
 * positions, bitrate, colours, sizes, log lines and errors. Pictures go in through encode with
 * made-up presentation times, frames arrive through the callback of a collector, and the tests
 * wait on that collector before they look at them. Results are judged from outside the encoder, by
 * splitting the payload into NAL units, by decoding it again and once by ffprobe. The callback has
 * to be set before the first picture goes in, or its frame would not be collected.
 */
#include "capture/VideoEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <set>

#include "capture/EncoderTestSupport.h"
#include "platform/media/VideoDecoder.h"
#include "protocol/NALUnits.h"
#include "protocol/VideoSampleAssembler.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using Codec = FrameHeader::Codec;
using namespace std::chrono_literals;

constexpr Clock::TimePoint start{std::chrono::seconds(1000)};

// Times are computed from the index, not read from a clock, so key frame intervals come out the
// same however slowly the test runs. The default spacing is 30 fps rounded down: picture 60 lies
// 1.99999998 s after the start, just short of 2 s.
Clock::TimePoint frameTime(int index, Clock::Duration spacing = 33'333'333ns) {
  return start + index * spacing;
}

// The frame rate is fixed here because the expected bitrates and log lines depend on it; the other
// settings keep their defaults.
VideoEncoderSettings settingsAt30() {
  VideoEncoderSettings settings;
  settings.frameRate = 30;
  return settings;
}

// Overrides the caller's thread count with one, because most tests wait for a picture's frame
// before they hand in the next, and an encoder working on several pictures at once could hold that
// frame back. A failed creation is recorded as a test failure and returned as null, so callers
// still have to assert the pointer before using it.
std::shared_ptr<VideoEncoder> makeEncoder(Codec codec, int width, int height, const VideoEncoderSettings& settings,
                                          VideoEncoder::LiveSettings live = {}, VideoEncoderOptions options = {}) {
  options.threads = 1;
  auto encoder = VideoEncoder::create(codec, width, height, settings, std::move(live), options);
  if (!encoder) ADD_FAILURE() << encoder.error().description();
  return encoder ? *encoder : nullptr;
}

// The H264 splitter serves HEVC frames too, since both payloads are a row of units with a length
// prefix before each.
std::vector<H264::NALUnit> units(const EncodedFrame& frame) {
  return H264::splitNALUnits(frame.data.payload());
}

std::vector<std::uint8_t> types(Codec codec, const EncodedFrame& frame) {
  std::vector<std::uint8_t> result;
  for (const auto& unit : units(frame)) result.push_back(nalUnitType(codec, unit.bytes));
  return result;
}

// H.264 has one NAL unit type for IDR slices, 5; HEVC has two, 19 and 20, which differ in whether
// leading pictures may follow.
bool isIDR(Codec codec, std::uint8_t type) {
  return codec == Codec::h264 ? type == 5 : type == 19 || type == 20;
}

// Starts with a fresh assembler and decoder, so the frames have to bring their own parameter sets,
// as for a viewer that joins at the first of them. Frames that give no sample or fail to decode
// are skipped without an error; callers notice them by comparing the number of pictures with the
// number of frames.
std::vector<media::DecodedPicture> decode(Codec codec, const std::vector<EncodedFrame>& frames) {
  VideoSampleAssembler assembler(codec);
  media::VideoDecoder decoder;
  std::vector<media::DecodedPicture> pictures;
  for (const EncodedFrame& frame : frames) {
    auto sample = assembler.assemble(frame.data.payload(), 0);
    if (!sample || !*sample) continue;
    auto decoded = decoder.decode(**sample);
    if (decoded) std::ranges::move(*decoded, std::back_inserter(pictures));
  }
  // The decoder may still hold pictures after the last sample; without the flush the count would
  // come out too low.
  if (auto rest = decoder.flush()) std::ranges::move(*rest, std::back_inserter(pictures));
  return pictures;
}

// Averages the columns from fromX up to but not including toX over the full height. The range must
// not be empty, or the division is 0 by 0.
double meanLuma(const media::DecodedPicture& picture, int fromX, int toX) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < picture.size.height; ++y)
    for (int x = fromX; x < toX; ++x, ++count) sum += picture.luma[static_cast<std::size_t>(y) * picture.size.width + x];
  return sum / count;
}

TEST(VideoEncoderSettings, BitrateIsClampedThenHeldUnderTheCeiling) {
  struct Case {
    std::int64_t width, height, frameRate;
    std::optional<std::int64_t> ceiling;
    std::int64_t bitrate;
  };
  // The first row is 0.08 bits per pixel: 1920 × 1080 × 60 × 0.08 = 9'953'280. The same rule gives
  // 2'211'840 for 720p at 30 fps, which is below the minimum of 4'000'000. The ceiling is applied
  // after the clamping, so it can push the result below that minimum. The sizes in the last row
  // multiply to 2^90, far beyond 64 bits.
  const Case cases[] = {
      {1920, 1080, 60, std::nullopt, 9'953'280},
      {1280, 720, 30, std::nullopt, 4'000'000},         // raised to the minimum
      {1280, 720, 30, 3'000'000, 3'000'000},            // a ceiling below the minimum wins
      {8192, 4096, 120, std::nullopt, 60'000'000},      // held to the maximum
      {8192, 4096, 120, 20'000'000, 20'000'000},        // unless the ceiling is lower
      {1920, 1080, 60, 40'000'000, 9'953'280},          // a higher ceiling changes nothing
      {1 << 30, 1 << 30, 1 << 30, std::nullopt, 60'000'000},  // no overflow on absurd sizes
  };
  for (const Case& c : cases) {
    VideoEncoderSettings settings;
    settings.frameRate = c.frameRate;
    settings.maxBitrate = c.ceiling;
    EXPECT_EQ(settings.bitrate(c.width, c.height), c.bitrate) << c.width << "x" << c.height << "@" << c.frameRate;
  }
  // One second at this rate is 9'953'280 / 8 = 1'244'160 bytes, and the limit is one and a half
  // times that.
  EXPECT_EQ(dataRateLimitBytes(9'953'280), 1'866'240);
}

TEST(VideoEncoder, CreationFailureCarriesTheSentenceShownToTheUser) {
  // Creation itself has to reject a size the encoder can't take, here a width of 0 and below a
  // height of 100'000, so that the caller gets the sentence before any picture is sent.
  auto h264 = VideoEncoder::create(Codec::h264, 0, 360, settingsAt30());
  ASSERT_FALSE(h264);
  EXPECT_EQ(h264.error().description(),
            "Couldn't start video streaming. Try again. Technical details: H.264 encoder error -22.");
  auto hevc = VideoEncoder::create(Codec::hevc, 640, 100'000, settingsAt30());
  ASSERT_FALSE(hevc);
  EXPECT_EQ(hevc.error().description(),
            "Couldn't start video streaming. Try again. Technical details: HEVC encoder error -22.");
  // JPEG is answered with an exception instead of the returned error: asking a video encoder for
  // it is a mistake in the calling code, not a condition to show to the user.
  EXPECT_THROW((void)VideoEncoder::create(Codec::jpeg, 640, 360, settingsAt30()), std::invalid_argument);
}

// 90 frames at 30 fps; the receiver's ceiling arrives before frame 30 and frame 45 is forced.
class VideoEncoderStream : public testing::TestWithParam<Codec> {};

TEST_P(VideoEncoderStream, ForcedKeyFrameBitrateChangeAndWhatViewersReceive) {
  const Codec codec = GetParam();
  test::LogCapture logs;
  // Guards the settings that the test changes between pictures while the encoder reads them
  // through the callback below.
  std::mutex liveMutex;
  VideoEncoderSettings live = settingsAt30();
  auto encoder = makeEncoder(codec, 640, 360, live, [&] {
    std::lock_guard lock(liveMutex);
    return live;
  });
  ASSERT_TRUE(encoder);
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  for (int index = 0; index < 90; ++index) {
    if (index == 30) {
      // Frame 29 has already arrived and picture 30 is not yet handed in, so picture 30 is the
      // first that can meet the new ceiling.
      std::lock_guard lock(liveMutex);
      live.maxBitrate = 200'000;
    }
    encoder->encode(test::syntheticPicture(index, 640, 360), frameTime(index), index == 45);
    ASSERT_TRUE(collector.waitFor(index + 1)) << "frame " << index;
  }
  const auto frames = collector.frames();
  ASSERT_EQ(frames.size(), 90u);

  const auto parameterSets = parameterSetTypes(codec);
  std::set<int> keyframes;
  for (int index = 0; index < 90; ++index) {
    const EncodedFrame& frame = frames[index];
    SCOPED_TRACE("frame " + std::to_string(index));
    EXPECT_EQ(frame.codec, codec);
    EXPECT_EQ(frame.presentationTime, frameTime(index));
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 360);
    // Length prefixes cover the payload exactly.
    std::size_t covered = 0;
    for (const auto& unit : units(frame)) covered += H264::lengthPrefixSize + unit.bytes.size();
    EXPECT_EQ(covered, frame.data.payloadSize());
    const auto frameTypes = types(codec, frame);
    EXPECT_EQ(std::ranges::count(frameTypes, *accessUnitDelimiterType(codec)), 0);
    // The flag set by the encoder has to agree with what the payload itself shows.
    EXPECT_EQ(frame.isKeyframe, isKeyFrame(codec, frame.data.payload()));
    if (frame.isKeyframe) {
      keyframes.insert(index);
      // Strictly more units than parameter sets: this leaves at least one unit for the picture and
      // keeps std::equal below from reading past the end of frameTypes.
      ASSERT_GT(frameTypes.size(), parameterSets.size());
      EXPECT_TRUE(std::equal(parameterSets.begin(), parameterSets.end(), frameTypes.begin()));
      EXPECT_TRUE(std::ranges::any_of(frameTypes, [&](auto type) { return isIDR(codec, type); }))
          << testing::PrintToString(frameTypes);
      // Each key frame decodes on its own.
      const auto alone = decode(codec, {frame});
      ASSERT_EQ(alone.size(), 1u);
      EXPECT_EQ(alone[0].size, (media::PictureSize{640, 360}));
    } else {
      // Parameter sets travel with key frames only, so a stream can't be picked up at one of the
      // frames between.
      EXPECT_TRUE(std::ranges::none_of(frameTypes, [&](auto type) { return isParameterSetType(codec, type); }));
    }
  }
  // libx264 takes the new bitrate in place; libx265 is reopened, which starts with a key frame.
  const std::set<int> expected = codec == Codec::h264 ? std::set<int>{0, 45} : std::set<int>{0, 30, 45};
  EXPECT_EQ(keyframes, expected);

  // Average payload size of the frames from `from` up to but not including `to`.
  auto bytes = [&](int from, int to) {
    std::size_t sum = 0;
    for (int index = from; index < to; ++index) sum += frames[index].data.payloadSize();
    return sum / static_cast<std::size_t>(to - from);
  };
  // Both windows avoid key frames, which would distort the averages: 15 to 29 lies before the
  // change, and 36 to 44 leaves the rate control six frames to settle and ends before the forced
  // frame 45.
  EXPECT_LT(bytes(36, 45) * 3, bytes(15, 30)) << "the ceiling did not bring the frames down";
  EXPECT_EQ(decode(codec, frames).size(), 90u);

  const std::string name(displayName(codec));
  auto rateLines = [&](std::string_view text) {
    const auto lines = logs.lines();
    return std::ranges::count_if(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // The first line comes from the minimum rate of 4'000'000. The log counts whole megabits, so the
  // ceiling of 200'000 reads as 0 Mbit/s. One line each shows that the change was applied once and
  // not again with every picture.
  EXPECT_EQ(rateLines(name + " encoder 640x360 at 30 fps, 4 Mbit/s"), 1);
  EXPECT_EQ(rateLines(name + " encoder 640x360 at 30 fps, 0 Mbit/s"), 1);

  // What a stock tool makes of the stream: the profile the app feed promises.
  test::TempFolder folder;
  const auto dump = folder.path() / (codec == Codec::h264 ? "stream.h264" : "stream.hevc");
  {
    std::ofstream out(dump, std::ios::binary);
    for (const EncodedFrame& frame : frames)
      for (const auto& unit : units(frame)) {
        // Raw stream files separate units by start codes, so this one takes the place of the
        // length prefix. The count is explicit because the literal begins with zero bytes and
        // would otherwise end at once.
        out.write("\0\0\0\1", 4);
        out.write(reinterpret_cast<const char*>(unit.bytes.data()), static_cast<std::streamsize>(unit.bytes.size()));
      }
  }
  const auto probe = test::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                      "stream=codec_name,profile,width,height,has_b_frames -of csv=p=0 " +
                                      test::shellQuote(dump.string()));
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  // The final 0 is has_b_frames: no picture is reordered, so a viewer need not wait for a later
  // frame to show the current one.
  EXPECT_EQ(probe.output, codec == Codec::h264 ? "h264,High,640,360,0\n" : "hevc,Main,640,360,0\n");
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderStream, testing::Values(Codec::h264, Codec::hevc),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST(VideoEncoder, KeyFramesComeAtTheFrameIntervalOrTheTimeIntervalWhicheverIsFirst) {
  struct Case {
    Codec codec;
    std::int64_t keyframeInterval;
    double keyframeIntervalSeconds;
    Clock::Duration spacing;
    std::set<int> keyframes;
  };
  // In each row one limit is out of reach: 12 pictures at 30 fps take 0.4 s, far less than 100 s,
  // while 0.5 s at 50 ms spacing is 10 pictures, far fewer than 1000.
  const Case cases[] = {
      {Codec::h264, 12, 100.0, 33'333'333ns, {0, 12, 24, 36}},
      {Codec::h264, 1000, 0.5, 50ms, {0, 10, 20, 30}},
      {Codec::hevc, 12, 100.0, 33'333'333ns, {0, 12, 24, 36}},
      {Codec::hevc, 1000, 0.5, 50ms, {0, 10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.codec)) + " every " + std::to_string(c.keyframeInterval) + " frames, " +
                 std::to_string(c.keyframeIntervalSeconds) + " s");
    VideoEncoderSettings settings = settingsAt30();
    settings.keyframeInterval = c.keyframeInterval;
    settings.keyframeIntervalSeconds = c.keyframeIntervalSeconds;
    auto encoder = makeEncoder(c.codec, 320, 180, settings);
    ASSERT_TRUE(encoder);
    test::FrameCollector collector;
    encoder->setOnFrame(collector.callback());
    std::set<int> keyframes;
    for (int index = 0; index < 40; ++index) {
      encoder->encode(test::syntheticPicture(index, 320, 180), frameTime(index, c.spacing), false);
      ASSERT_TRUE(collector.waitFor(index + 1));
    }
    const auto frames = collector.frames();
    for (int index = 0; index < 40; ++index) {
      if (!frames[index].isKeyframe) continue;
      keyframes.insert(index);
      EXPECT_EQ(decode(c.codec, {frames[index]}).size(), 1u) << "key frame " << index << " does not decode alone";
    }
    EXPECT_EQ(keyframes, c.keyframes);
  }
}

// 10 s of pictures at 30 fps, key frames every 2 s, the encoder with the threads it picks itself as the application
// runs it: one key frame per interval, counted from the forced picture rather than from the key frame coming out;
// a key-frame request in between adds exactly one, and the interval counts from it.
TEST(VideoEncoder, OneKeyFramePerIntervalWhateverTheEncoderHoldsAndOneMorePerRequest) {
  for (Codec codec : {Codec::h264, Codec::hevc}) {
    for (std::optional<int> request : {std::optional<int>(), std::optional<int>(100)}) {
      SCOPED_TRACE(std::string(name(codec)) + (request ? " with a request" : ""));
      VideoEncoderSettings settings = settingsAt30();
      settings.keyframeIntervalSeconds = 2.0;
      // Room for every picture the encoder may hold, so that none is dropped for waiting.
      auto created = VideoEncoder::create(codec, 640, 360, settings, {}, {.waitingFrames = 16});
      ASSERT_TRUE(created) << created.error().description();
      auto encoder = *created;
      test::FrameCollector collector;
      encoder->setOnFrame(collector.callback());
      for (int index = 0; index < 300; ++index) {
        // An empty request compares unequal to every index, so the run without a request forces
        // nothing.
        encoder->encode(test::syntheticPicture(index, 640, 360), frameTime(index), request == index);
        // Lets the encoder lag behind, since its own threads may hold pictures: after picture 20
        // is handed in, 12 frames must be out. At most 9 pictures are then outstanding, within the
        // 16 allowed to wait.
        ASSERT_TRUE(collector.waitFor(std::max(index - 8, 0)));
      }
      ASSERT_TRUE(collector.waitFor(290));
      encoder->invalidate();
      std::vector<Clock::TimePoint> keyframes;
      for (const auto& frame : collector.frames())
        if (frame.isKeyframe) keyframes.push_back(frame.presentationTime);
      ASSERT_FALSE(keyframes.empty());
      EXPECT_EQ(keyframes.front(), frameTime(0));
      // Sixty spacings fall just short of 2 s, so an interval takes 61 pictures: key frames at 0,
      // 61, 122, 183 and 244. With the request they come at 0, 61, 100, 161, 222 and 283. The last
      // of each row is among the 290 frames waited for.
      EXPECT_EQ(keyframes.size(), request ? 6u : 5u);
      for (std::size_t i = 1; i < keyframes.size(); ++i) {
        const auto gap = keyframes[i] - keyframes[i - 1];
        // The 34 ms are one picture spacing rounded up, as a key frame can only fall on the first
        // picture at or after the interval's end.
        EXPECT_LE(gap, 2s + 34ms) << "key frame " << i;
        // The requested key frame cuts its interval short, 39 pictures after the one at 61, so
        // only the upper bound holds for it.
        if (!request || keyframes[i] != frameTime(*request)) {
          EXPECT_GE(gap, 2s) << "key frame " << i;
        }
      }
      if (request) {
        EXPECT_NE(std::find(keyframes.begin(), keyframes.end(), frameTime(*request)), keyframes.end());
      }
    }
  }
}

// Red on the left, blue on the right: BT.601 video range gives luma 82 and 41. A swapped channel order or a wrong
// range shows at once.
TEST(VideoEncoder, ColoursSurviveConversionFromBGRAAndNV12) {
  // Colours are given in the order blue, green, red, so {0, 0, 255} is the red half.
  const auto bgra = test::twoColorPicture(320, 192, {0, 0, 255}, {255, 0, 0});
  auto nv12 = media::PixelBuffer::create(media::PixelFormat::nv12, 320, 192);
  // Made from the same picture, so both input formats must lead to the same luma.
  ASSERT_TRUE(media::convertPixels(*bgra, *nv12));
  for (Codec codec : {Codec::h264, Codec::hevc})
    for (media::PixelBufferRef picture : {media::PixelBufferRef(bgra), media::PixelBufferRef(nv12)}) {
      SCOPED_TRACE(std::string(name(codec)) + (picture->format() == media::PixelFormat::bgra ? " BGRA" : " NV12"));
      auto encoder = makeEncoder(codec, 320, 192, settingsAt30());
      ASSERT_TRUE(encoder);
      test::FrameCollector collector;
      encoder->setOnFrame(collector.callback());
      encoder->encode(picture, frameTime(0), true);
      ASSERT_TRUE(collector.waitFor(1));
      const auto pictures = decode(codec, collector.frames());
      ASSERT_EQ(pictures.size(), 1u);
      // The columns keep 8 pixels away from the edges and from the border at 160, where
      // compression mixes the two colours.
      EXPECT_NEAR(meanLuma(pictures[0], 8, 152), 82, 3);
      EXPECT_NEAR(meanLuma(pictures[0], 168, 312), 41, 3);
    }
}

TEST(VideoEncoder, OddSizesLoseTheirLastColumnAndRow) {
  auto encoder = makeEncoder(Codec::h264, 321, 181, settingsAt30());
  ASSERT_TRUE(encoder);
  // The encoder goes on reporting the size it was asked for, while the frames carry the even size
  // really encoded: 4:2:0 video stores one chroma sample for each 2 × 2 block of pixels.
  EXPECT_EQ(encoder->width(), 321);
  EXPECT_EQ(encoder->height(), 181);
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  encoder->encode(test::syntheticPicture(0, 321, 181), frameTime(0), false);
  ASSERT_TRUE(collector.waitFor(1));
  const auto frames = collector.frames();
  EXPECT_EQ(frames[0].width, 320);
  EXPECT_EQ(frames[0].height, 180);
  const auto pictures = decode(Codec::h264, frames);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].size, (media::PictureSize{320, 180}));
}

TEST(VideoEncoder, UnchangedLiveSettingsTouchNothingAndKeyFrameIntervalStaysAsCreated) {
  test::LogCapture logs;
  VideoEncoderSettings live = settingsAt30();
  live.keyframeInterval = 10;
  auto encoder = makeEncoder(Codec::h264, 320, 180, live, [&] { return live; });
  ASSERT_TRUE(encoder);
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  for (int index = 0; index < 25; ++index) {
    // A new interval re-applies the rate but the session keeps the interval it was made with.
    if (index == 5) live.keyframeInterval = 1000;
    encoder->encode(test::syntheticPicture(index, 320, 180), frameTime(index), false);
    ASSERT_TRUE(collector.waitFor(index + 1));
  }
  const auto frames = collector.frames();
  // Had the new interval of 1000 been taken over at picture 5, neither of these would be a key
  // frame.
  for (int index : {10, 20}) EXPECT_TRUE(frames[index].isKeyframe) << index;
  const auto lines = logs.lines();
  // One line from the creation and one from picture 5, where the settings differ from those
  // before; the other pictures add none.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find("H.264 encoder 320x180 at 30 fps, 4 Mbit/s") != std::string::npos;
                                  }),
            2);
}

TEST(VideoEncoder, FallsBackToSoftwareWhenTheRenderNodeDoesNotOpen) {
  test::LogCapture logs;
  test::TempFolder folder;
  // An ordinary file under a render node's name gives the encoder something to try that can't work
  // as a device, so the fallback is tested whether or not the machine has a GPU.
  std::ofstream(folder.path() / "renderD128") << "not a device";
  VideoEncoderOptions options;
  options.renderNodes = folder.path();
  auto encoder = makeEncoder(Codec::hevc, 320, 180, settingsAt30(), {}, options);
  ASSERT_TRUE(encoder);
  EXPECT_FALSE(encoder->isHardwareAccelerated());
  EXPECT_TRUE(logs.contains("HEVC hardware encoder unavailable"));
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  encoder->encode(test::syntheticPicture(0, 320, 180), frameTime(0), false);
  ASSERT_TRUE(collector.waitFor(1));
  EXPECT_TRUE(collector.frames()[0].isKeyframe);

  // Software encoding is the normal state of a machine without a GPU encoder: said once, not as an error, however
  // many streams start.
  auto second = makeEncoder(Codec::hevc, 320, 180, settingsAt30(), {}, options);
  ASSERT_TRUE(second);
  const auto lines = logs.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find("encoder is in software") != std::string::npos;
                                  }),
            1);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(logs.errors().empty()) << logs.errors().front();
}

}  // namespace
}  // namespace jx
