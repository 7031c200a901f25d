/*
 * Checks JPEG rate control in two layers. The first tests drive the rate control directly: they
 * give it a time and a ceiling, compare the quality it picks, and record the sent bytes
 * themselves. The later tests push pictures through a real encoder, whose frames come back through
 * a collector, so they wait for a frame count before reading results. A virtual clock supplies the
 * time throughout, which makes the steps between qualities exact and independent of the machine's
 * speed.
 */
#include "capture/JPEGEncoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/EncoderTestSupport.h"
#include "platform/media/JPEGCompressor.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// The ladder is the start quality followed by those of 0.5, 0.3 and 0.2 that are strictly lower. A
// start of 0.5 therefore lists 0.5 once, and 0.1, below them all, leaves a single rung.
TEST(JPEGRateControl, LadderStartsAtTheQualityAndKeepsOnlyLowerRungs) {
  struct Case {
    double quality;
    std::vector<double> ladder;
  };
  const Case cases[] = {
      {0.8, {0.8, 0.5, 0.3, 0.2}}, {0.6, {0.6, 0.5, 0.3, 0.2}}, {0.5, {0.5, 0.3, 0.2}},
      {0.25, {0.25, 0.2}},         {0.2, {0.2}},                {0.1, {0.1}},
  };
  for (const Case& c : cases) EXPECT_EQ(JPEGRateControl(c.quality).qualities, c.ladder) << c.quality;
}

// One frame of a scenario: the time since the scenario began, the ceiling, the bytes the picture comes out at when
// it is encoded, and the quality the rate control must pick (nothing: skipped).
struct Frame {
  // Must not decrease within a scenario, because the clock is advanced by the difference to the
  // previous frame.
  Clock::Duration at;
  std::optional<std::int64_t> ceiling;
  // Counts only when a quality is picked; a skipped frame's bytes never reach the window.
  std::int64_t bytes;
  std::optional<double> quality;
  const char* why;
};

// The frames run in order against one rate control, so each expected quality depends on the rows
// before it. Inserting or changing a row can shift every later expectation.
struct Scenario {
  const char* name;
  double startQuality;
  std::vector<Frame> frames;
};

// Both names are the same empty value; they only tell the ceiling column from the quality column
// in the table.
constexpr std::nullopt_t none = std::nullopt;
constexpr std::nullopt_t skip = std::nullopt;

// Times are multiples of 1/8 s where a rule's boundary is tested, so that the arithmetic in seconds is exact.
const Scenario scenarios[] = {
    {"no ceiling: every frame at the top, none skipped",
     0.8,
     {{0ms, none, 5'000'000, 0.8, "first"}, {33ms, none, 5'000'000, 0.8, "far over any rate"},
      {66ms, none, 5'000'000, 0.8, "still the top"}}},
    {"the first frame over the ceiling steps down at once, then at most one rung per 0.15 s",
     0.8,
     {{0ms, 8000, 2000, 0.8, "empty window"},
      {50ms, 8000, 2000, 0.5, "over, and no step was ever made"},
      {150ms, 8000, 2000, 0.5, "0.1 s after the step"},
      {210ms, 8000, 2000, 0.3, "0.16 s after the step"},
      {300ms, 8000, 2000, 0.3, "0.09 s after"},
      {375ms, 8000, 2000, 0.2, "0.165 s after"},
      {400ms, 8000, 2000, skip, "over at the last rung"},
      {1000ms, 8000, 2000, skip, "skipped frames added nothing, but the window still holds 0.21 to 0.375"},
      {1380ms, 8000, 500, 0.2, "the window is empty again; too soon to step up"},
      {1400ms, 8000, 500, 0.2, "4000 bits: under the ceiling but not under 0.3 of it"}}},
    {"bits equal to the ceiling are not over it",
     0.8,
     {{0ms, 8000, 1000, 0.8, "empty window"}, {100ms, 8000, 1000, 0.8, "8000 bits, exactly the ceiling"},
      {200ms, 8000, 1000, 0.5, "16000 bits"}}},
    {"back under 0.3 of the ceiling: up one rung 2 s after the last step, then again 2 s later",
     0.8,
     {{0ms, 80'000, 20'000, 0.8, "empty window"},
      {125ms, 80'000, 20'000, 0.5, "160000 bits"},
      {250ms, 80'000, 100, 0.5, "0.125 s after the step"},
      {375ms, 80'000, 100, 0.3, "0.25 s after the step"},
      {1500ms, 80'000, 100, 0.3, "under 0.3 of the ceiling, 1.125 s after the step"},
      {2250ms, 80'000, 100, 0.3, "1.875 s after the step"},
      {2375ms, 80'000, 100, 0.5, "2 s after the step"},
      {4250ms, 80'000, 100, 0.5, "1.875 s after"},
      {4375ms, 80'000, 100, 0.8, "2 s after"},
      {7000ms, 80'000, 100, 0.8, "the top stays"}}},
    {"a ceiling that goes away resets to the top and leaves the time of the last step",
     0.8,
     {{0ms, 8000, 2000, 0.8, "empty window"},
      {125ms, 8000, 2000, 0.5, "over"},
      {250ms, none, 2000, 0.8, "no ceiling"},
      {375ms, 8000, 2000, 0.5, "over again, 0.25 s after the last real step"}}},
    {"a start at 0.2 has one rung: over the ceiling frames are skipped, never encoded lower",
     0.2,
     {{0ms, 8000, 2000, 0.2, "empty window"},
      {125ms, 8000, 2000, skip, "over"},
      {500ms, 8000, 2000, skip, "still over"},
      {1000ms, 8000, 2000, 0.2, "the first frame left the window"}}},
};

TEST(JPEGRateControl, ScenariosOnAVirtualClock) {
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    VirtualClock clock;
    const Clock::TimePoint begin = clock.now();
    JPEGRateControl control(scenario.startQuality);
    for (const Frame& frame : scenario.frames) {
      // Frame times count from the scenario's start, so this advances by what remains: from 50 ms
      // to 150 ms it moves 100 ms.
      clock.advance(begin + frame.at - clock.now());
      const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
      // The choice is made before the frame's own bytes are known, so only earlier frames weigh on
      // it. With a ceiling of 8000, the first frame of 2000 bytes passes at 0.8, and the next one
      // finds 16000 bits and drops to 0.5.
      const auto quality = control.nextQuality(frame.ceiling, now);
      EXPECT_EQ(quality, frame.quality) << frame.why;
      // Recording what was sent is the caller's job. Without it the window would stay empty and no
      // ceiling would ever be exceeded.
      if (quality) control.sent.push_back({now, frame.bytes});
    }
  }
}

// Sizes are stored in bytes and counted in bits: at 10.95 all three entries count, 111 bytes or
// 888 bits, and at 11.0 the 100 bytes have gone, leaving 11 bytes or 88 bits.
TEST(JPEGRateControl, WindowCountsTheLastSecondOnly) {
  JPEGRateControl control(0.8);
  control.sent = {{10.0, 100}, {10.5, 10}, {10.9, 1}};
  EXPECT_EQ(control.bitsInWindow(10.95), 888);
  EXPECT_EQ(control.bitsInWindow(11.0), 88);  // exactly one second old is out
  EXPECT_EQ(control.bitsInWindow(11.95), 0);
}

TEST(JPEGEncoder, CreationFailureCarriesTheSentenceShownToTheUser) {
  VirtualClock clock;
  auto encoder = JPEGEncoder::create(0, 360, {}, {}, clock);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().description(),
            "Couldn't start video streaming. Try again. Technical details: JPEG encoder error -22.");
}

// The same picture every 1/32 s against a ceiling of 1 bit per second: the first at 0.8, then one rung down at
// once and one more each 0.15 s, then skipping. Equal pictures at equal quality give equal bytes, so the sizes
// show the rung.
TEST(JPEGEncoder, WalksDownTheLadderThenSkipsOnTheVirtualClock) {
  VirtualClock clock;
  // The encoder's ceiling function refers to this mutex and the value below, so both are declared
  // ahead of the encoder and outlive it. The lock allows that function to run on another thread
  // while the test clears the ceiling.
  std::mutex ceilingMutex;
  std::optional<std::int64_t> ceiling = 1;
  auto created = JPEGEncoder::create(
      320, 192, {0.8, 30},
      [&] {
        std::lock_guard lock(ceilingMutex);
        return ceiling;
      },
      clock);
  ASSERT_TRUE(created);
  auto encoder = *created;
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  const auto picture = test::syntheticPicture(0, 320, 192);
  const Clock::Duration interval = 31'250'000ns;
  // Frame 1, at 31.25 ms, steps down at once. Frame 5 comes only 125 ms later and stays, frame 6
  // comes 156.25 ms later and steps, and frame 11 does the same after frame 6.
  const std::vector<int> rungs = {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};  // frames 0 to 11; 12 to 29 are skipped
  // The last picture goes in at 906.25 ms, so the window still holds every frame sent and cannot
  // empty and let another one through.
  for (int index = 0; index < 30; ++index) {
    encoder->encode(picture, clock.now(), false);
    // Waiting holds the clock still until the expected frame is out. A skipped picture produces no
    // frame, so there is nothing to wait for after the twelfth.
    if (index < static_cast<int>(rungs.size())) {
      ASSERT_TRUE(collector.waitFor(index + 1)) << index;
    }
    clock.advance(interval);
  }
  {
    std::lock_guard lock(ceilingMutex);
    ceiling.reset();
  }
  encoder->encode(picture, clock.now(), false);  // no ceiling: back at the top
  ASSERT_TRUE(collector.waitFor(rungs.size() + 1));
  const auto frames = collector.frames();
  // The wait above is also satisfied by more frames than asked for, so the exact count needs its
  // own check.
  ASSERT_EQ(frames.size(), rungs.size() + 1) << "a frame that should have been skipped was encoded";
  for (std::size_t index = 1; index < rungs.size(); ++index) {
    const auto size = frames[index].data.payloadSize();
    const auto before = frames[index - 1].data.payloadSize();
    if (rungs[index] == rungs[index - 1]) {
      EXPECT_EQ(size, before) << index;
    } else {
      EXPECT_LT(size, before) << index;
    }
  }
  EXPECT_EQ(frames.back().data.payloadSize(), frames.front().data.payloadSize());
}

TEST(JPEGEncoder, FramesAreWholeKeyFramesThatDecodeToThePicture) {
  VirtualClock clock;
  // Colours are in blue, green, red order: the left half is red and the right half blue.
  const auto bgra = test::twoColorPicture(320, 192, {0, 0, 255}, {255, 0, 0});
  auto nv12 = media::PixelBuffer::create(media::PixelFormat::nv12, 320, 192);
  ASSERT_TRUE(media::convertPixels(*bgra, *nv12));
  auto created = JPEGEncoder::create(320, 192, {0.8, 30}, {}, clock);
  ASSERT_TRUE(created);
  auto encoder = *created;
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  // The clock never moves here, so these distinct times can only come back if the encoder passes
  // on the time it was given.
  const Clock::TimePoint times[] = {clock.now() + 1ms, clock.now() + 2ms};
  encoder->encode(bgra, times[0], false);
  encoder->encode(nv12, times[1], true);  // forcing changes nothing
  ASSERT_TRUE(collector.waitFor(2));
  const auto frames = collector.frames();
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const EncodedFrame& frame = frames[index];
    SCOPED_TRACE(index == 0 ? "BGRA" : "NV12");
    EXPECT_EQ(frame.codec, FrameHeader::Codec::jpeg);
    EXPECT_TRUE(frame.isKeyframe);
    EXPECT_EQ(frame.presentationTime, times[index]);
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 192);
    const auto payload = frame.data.payload();
    ASSERT_GT(payload.size(), 4u);
    // A JPEG stream begins with the marker FF D8 and ends with FF D9, so finding both shows that
    // the payload is not cut off.
    EXPECT_EQ(payload[0], 0xFF);
    EXPECT_EQ(payload[1], 0xD8);
    EXPECT_EQ(payload[payload.size() - 2], 0xFF);
    EXPECT_EQ(payload[payload.size() - 1], 0xD9);
    auto decoded = media::decompressJPEG(payload);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 320);
    ASSERT_EQ(decoded->height, 192);
    // Decoded rows are packed without padding, four bytes a pixel: (80, 96) starts at byte (96 *
    // 320 + 80) * 4 = 123200.
    auto pixel = [&](int x, int y) { return &decoded->bgra[(static_cast<std::size_t>(y) * 320 + x) * 4]; };
    // Both samples sit in the middle of their half, away from the colour edge, where compression
    // and NV12's coarser colour would blend the two.
    const std::uint8_t* red = pixel(80, 96);
    const std::uint8_t* blue = pixel(240, 96);
    EXPECT_LE(red[0], 10);
    EXPECT_LE(red[1], 10);
    EXPECT_GE(red[2], 245);
    EXPECT_GE(blue[0], 245);
    EXPECT_LE(blue[1], 10);
    EXPECT_LE(blue[2], 10);
  }
}

TEST(JPEGEncoder, RoundTripKeepsDetailAtTheStartQuality) {
  VirtualClock clock;
  const auto picture = test::syntheticPicture(3, 320, 192);
  auto created = JPEGEncoder::create(320, 192, {0.8, 30}, {}, clock);
  ASSERT_TRUE(created);
  test::FrameCollector collector;
  (*created)->setOnFrame(collector.callback());
  (*created)->encode(picture, clock.now(), false);
  ASSERT_TRUE(collector.waitFor(1));
  // The list returned by frames() is a copy that lasts until the end of this statement, so the
  // payload is decoded within it.
  auto decoded = media::decompressJPEG(collector.frames()[0].data.payload());
  ASSERT_TRUE(decoded);
  double error = 0;
  // Sums the differences in blue, green and red and leaves out the fourth byte. Source rows are
  // stepped by bytesPerRow, which may include padding, while decoded rows are exactly 320 pixels.
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 320; ++x)
      for (int channel = 0; channel < 3; ++channel)
        error += std::abs(int(picture->plane(0)[y * picture->bytesPerRow(0) + x * 4 + channel]) -
                          int(decoded->bgra[(static_cast<std::size_t>(y) * 320 + x) * 4 + channel]));
  // The mean over 184320 channel values must stay under 8 of 255 levels; single pixels at sharp
  // edges may differ by more.
  EXPECT_LT(error / (320 * 192 * 3), 8.0);
}

}  // namespace
}  // namespace jx
