/*
 * Drives a controller that decides how many file chunks may be in flight, feeding it
 * acknowledgements with a round-trip time, a clock value and whether video is playing. Without
 * video the window opens by one per acknowledgement; with video it grows slowly and halves when
 * the round trip rises too far above the recent minimum. Times are plain integers in microseconds
 * supplied by the tests, so no real clock is involved. Successive calls depend on the minimums,
 * the last cut and the growth counter left by earlier ones.
 */
#include <gtest/gtest.h>

#include "transfer/FileWindowController.h"

namespace jx {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

// A controller in video mode with the given window and a ten-second minimum of `minimum`.
FileWindowController inVideo(std::int64_t window, std::int64_t minimum, std::int64_t now) {
  FileWindowController c;
  // This call also records the minimum and sets the last cut to now, so later halvings are spaced
  // from this moment. The window must be set afterwards, because entering video would cap it at 4.
  c.onAck(minimum, now, true);  // enters video mode
  c.window = window;
  return c;
}

TEST(FileWindowController, OpensByOneWithoutVideoUpTo128) {
  FileWindowController c;
  EXPECT_EQ(c.window, 16);
  // Starting at 16, 112 acknowledgements reach 128 exactly; the one after the loop shows that the
  // window stops there.
  for (int i = 1; i <= 112; ++i) {
    c.onAck(1000, i * 1000, false);
    EXPECT_EQ(c.window, 16 + i);
  }
  c.onAck(1000, 200'000, false);
  EXPECT_EQ(c.window, 128);
}

TEST(FileWindowController, EnteringVideoCapsAtFour) {
  FileWindowController c;
  c.window = 128;
  c.acksSinceGrowth = 7;
  c.onAck(500, 3 * kSecond, true);
  EXPECT_EQ(c.window, 4);
  EXPECT_EQ(c.acksSinceGrowth, 0);
  EXPECT_EQ(c.lastCut, 3 * kSecond);
  EXPECT_TRUE(c.videoWasPlaying);

  // The value 4 is an upper bound and not a reset: a window of 2 stays at 2.
  FileWindowController small;
  small.window = 2;
  small.onAck(500, kSecond, true);
  EXPECT_EQ(small.window, 2);
}

TEST(FileWindowController, GrowsByOnePerWindowInVideoUpTo32) {
  FileWindowController c = inVideo(4, 10000, 0);
  std::int64_t now = 0;
  // The round trip equals the minimum, so these acknowledgements count as growth.
  auto ack = [&] { c.onAck(10000, now += 1000, true); };
  // A window of 4 needs four acknowledgements to become 5, then five more to become 6. Going from
  // 4 to 32 takes 4 + 5 + ... + 31 = 490, so the 2000 below are ample.
  for (int i = 0; i < 3; ++i) ack();
  EXPECT_EQ(c.window, 4);
  ack();
  EXPECT_EQ(c.window, 5);
  for (int i = 0; i < 4; ++i) ack();
  EXPECT_EQ(c.window, 5);
  ack();
  EXPECT_EQ(c.window, 6);
  for (int i = 0; i < 2000; ++i) ack();
  EXPECT_EQ(c.window, 32);
}

TEST(FileWindowController, HalvesOnADelayRise) {
  const std::int64_t start = 20 * kSecond;
  FileWindowController c = inVideo(20, 10000, start);
  // One microsecond beyond the 8 ms allowance is a rise. It comes exactly 50 ms after the cut made
  // on entering video, which is just enough spacing to halve.
  c.onAck(10000 + 8001, start + 50000, true);
  EXPECT_EQ(c.window, 10);
  EXPECT_EQ(c.lastCut, start + 50000);

  FileWindowController equal = inVideo(20, 10000, start);
  // With 19 already counted, this acknowledgement is the twentieth for a window of 20 and
  // completes the step to 21.
  equal.acksSinceGrowth = 19;
  equal.onAck(10000 + 8000, start + 50000, true);
  EXPECT_EQ(equal.window, 21) << "exactly 8 ms above the minimum counts as growth";

  struct Case {
    std::int64_t window, halved;
  };
  // Halving is integer division, so 5 becomes 2 and 7 becomes 3.
  for (auto [window, halved] : {Case{5, 2}, Case{6, 3}, Case{7, 3}}) {
    FileWindowController h = inVideo(window, 10000, start);
    h.onAck(30000, start + kSecond, true);
    EXPECT_EQ(h.window, halved) << window;
  }
}

TEST(FileWindowController, SpacesHalvingsByTheLargerOfRoundTripAnd50ms) {
  const std::int64_t start = 20 * kSecond;
  FileWindowController c = inVideo(32, 1000, start);
  c.onAck(20000, start + 100000, true);
  EXPECT_EQ(c.window, 16);
  c.acksSinceGrowth = 3;
  c.onAck(20000, start + 130000, true);
  EXPECT_EQ(c.window, 16) << "30 ms after the last cut, spacing 50 ms";
  EXPECT_EQ(c.acksSinceGrowth, 0) << "a rise resets growth even when it does not halve";
  c.onAck(20000, start + 150000, true);
  EXPECT_EQ(c.window, 8);

  FileWindowController slow = inVideo(32, 1000, start);
  // A round trip of 120 ms exceeds the 50 ms floor and becomes the spacing: 100 ms after the cut
  // is too early, 120 ms is enough.
  slow.onAck(120000, start + 200000, true);
  EXPECT_EQ(slow.window, 16);
  slow.onAck(120000, start + 300000, true);
  EXPECT_EQ(slow.window, 16) << "100 ms later, spacing 120 ms";
  slow.onAck(120000, start + 320000, true);
  EXPECT_EQ(slow.window, 8);
}

TEST(FileWindowController, NegativeRoundTripCountsAsZero) {
  FileWindowController c;
  c.onAck(-5000, kSecond, false);
  EXPECT_EQ(c.minimumRTT(), 0);
  FileWindowController v = inVideo(20, 0, 0);
  v.acksSinceGrowth = 19;
  // Clamped to zero, the value equals the minimum of 0 and completes the twentieth growth step.
  v.onAck(-1, 100, true);
  EXPECT_EQ(v.window, 21);
}

TEST(FileWindowController, KeepsOneMinimumPerSecondForTenSeconds) {
  FileWindowController c;
  c.recordSample(900, 1'200'000);
  // Both samples fall in second 1, so they share one entry that keeps the lower value, 700.
  c.recordSample(700, 1'700'000);
  EXPECT_EQ(c.recentMinimums, (std::vector<FileWindowController::Sample>{{1, 700}}));
  FileWindowController kept = c;
  // This is still second 10, so the span covers seconds 1 to 10 and the 700 survives.
  kept.recordSample(800, 10'999'999);
  EXPECT_EQ(kept.recentMinimums.size(), 2u);
  EXPECT_EQ(kept.minimumRTT(), 700);
  // The span is the current second and the nine before it: at 11 s second 1 is out.
  kept.recordSample(900, 11'000'000);
  EXPECT_EQ(kept.recentMinimums, (std::vector<FileWindowController::Sample>{{10, 800}, {11, 900}}));
  // The original was left untouched by the copy, and jumping straight to second 12 drops second 1.
  c.recordSample(800, 12'000'000);
  EXPECT_EQ(c.recentMinimums, (std::vector<FileWindowController::Sample>{{12, 800}}));
}

TEST(FileWindowController, GrowsAgainOneByOneAfterVideoStops) {
  FileWindowController c = inVideo(6, 1000, 0);
  // Leaving video makes no cut; this first acknowledgement already opens the window by one.
  c.onAck(1000, 1000, false);
  EXPECT_EQ(c.window, 7);
  EXPECT_FALSE(c.videoWasPlaying);
}

}  // namespace
}  // namespace jx
