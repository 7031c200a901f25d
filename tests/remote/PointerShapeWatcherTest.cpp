// The pointer-shape watcher on a fake pointer and the virtual clock: the first report before any tick, one
// report per change, the serial as the cheap first look, the timer's life, and the PNG drawn at twice the size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/FakeCursorSource.h"
#include "remote/PointerShapeTestSupport.h"
#include "remote/PointerShapeWatcher.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using JXProtocol::PointerShape;
using x11::CursorImage;

// A picture of `width` x `height` whose pixels all differ, with the hot spot's pixel marked.
CursorImage picture(int width, int height, int hotX, int hotY, std::uint32_t seed) {
  // The hot spot must lie inside the picture, since it is used as an index below.
  CursorImage image{width, height, hotX, hotY, {}};
  // The seed fills the red byte and the index counts up from there: seed 1 at 16x16 runs from
  // 0xFF010000 to 0xFF0100FF, seed 2 starts at 0xFF020000. The two pictures thus share no pixel
  // but the mark.
  for (int i = 0; i < width * height; ++i) image.pixels.push_back(0xFF000000u | (seed * 0x10000u + i));
  image.pixels[static_cast<std::size_t>(hotY) * width + hotX] = 0xFFFF00FFu;
  return image;
}

const CursorImage arrow = picture(16, 16, 1, 2, 1);
const CursorImage iBeam = picture(9, 18, 4, 9, 2);
// Same pixels as the arrow and so the same PNG; only hotX goes from 1 to 2. A watcher that
// compared pictures alone would miss it.
const CursorImage arrowHotSpotMoved = [] {
  CursorImage image = arrow;
  image.hotX = 2;
  return image;
}();

// The shape a report should carry for this image. The PNG is dereferenced unchecked, so it suits
// only images that can be drawn.
PointerShape shapeOf(const CursorImage& image) {
  return {*PointerShapeWatcher::renderPNG(image, 2), static_cast<double>(image.width),
          static_cast<double>(image.height), static_cast<double>(image.hotX), static_cast<double>(image.hotY)};
}

class PointerShapeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.show(arrow);
    watcher.onShape = [this](const PointerShape& shape) { reports.push_back(shape); };
  }
  // The watcher lives on the main actor.
  template <class Work>
  void onMain(Work work) {
    // The work runs before this returns, so callers may capture their locals by reference.
    asio::post(environment.mainActor().executor(), work);
    environment.mainActor().runUntilIdle();
  }
  void setRunning(bool on) {
    onMain([&] { watcher.setRunning(on); });
  }
  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) environment.clock().advance(PointerShapeWatcher::pollInterval);
  }

  // The watcher is built from the environment and the source, so both must be declared before it;
  // they are then also destroyed after it.
  test::TestEnvironment environment;
  test::FakeCursorSource source;
  PointerShapeWatcher watcher{environment.env(), source};
  std::vector<PointerShape> reports;
};

TEST_F(PointerShapeWatcherTest, StartingReportsTheShapeBeforeAnyTickAtTwiceItsSize) {
  setRunning(true);
  ASSERT_EQ(reports.size(), 1u);
  // The report came straight from the start; the timer for the next poll is already waiting.
  EXPECT_EQ(environment.clock().pendingTimers(), 1u);
  const PointerShape& shape = reports[0];
  EXPECT_EQ(shape.width, 16);
  EXPECT_EQ(shape.height, 16);
  EXPECT_EQ(shape.hotX, 1) << "the hot spot stays in the pointer's own units, like its size";
  EXPECT_EQ(shape.hotY, 2);
  auto png = test::decodePng(shape.png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 32);
  EXPECT_EQ(png->height, 32);
  // The hot spot's pixel covers the 2x2 block at twice its place; its neighbours lie beside it.
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) EXPECT_EQ(png->pixel(2 + dx, 4 + dy), 0xFFFF00FFu) << dx << "," << dy;
  // Pixel 4,4 of the PNG comes from 2,2 of the arrow, the right neighbour of the hot spot at 1,2.
  EXPECT_EQ(png->pixel(4, 4), arrow.pixels[2 * 16 + 2]);
  // The last pixel, 31,31, comes from 15,15: the doubling reaches the far corner.
  EXPECT_EQ(png->pixel(31, 31), arrow.pixels.back());
}

// Each case starts on the arrow and then takes one tick per step. Comparing the reports and the
// number of picture reads separately shows whether a tick stopped at the serial, read the picture
// without reporting it, or reported a change.
TEST_F(PointerShapeWatcherTest, ReportsEachChangeOnceAndLooksAtThePictureOnlyWhenTheSerialChanged) {
  struct Step {
    std::optional<CursorImage> show;  // shown before the tick
    bool sameSerial = false;          // the picture changes under the pointer's old serial
  };
  // Both reported and pictureReads include the arrow read and reported at the start, so a case in
  // which nothing changes still expects one of each.
  struct Case {
    std::string name;
    bool serialKnown;
    std::vector<Step> steps;  // one tick each
    std::vector<CursorImage> reported;
    int pictureReads;
  };
  // An empty step leaves the pointer alone. In the case without a picture, the start reads once,
  // the empty image a second time, the next tick stops at the known serial, and the I-beam makes
  // three. Without a serial, the start and four ticks make five reads. In the last case the first
  // I-beam keeps the old serial and is not read; showing it again brings a new serial and the
  // second read.
  const std::vector<Case> cases{
      {"an unchanged pointer is read once and never reported again", true, {{}, {}, {}, {}, {}}, {arrow}, 1},
      {"arrow to I-beam reports once, and back once more", true, {{iBeam}, {}, {arrow}, {}}, {arrow, iBeam, arrow}, 3},
      {"another pointer that looks the same is read but not reported", true, {{arrow}, {}}, {arrow}, 2},
      {"a moved hot spot alone is a change", true, {{arrowHotSpotMoved}}, {arrow, arrowHotSpotMoved}, 2},
      {"a pointer without a picture is skipped until the next one",
       true,
       {{CursorImage{}}, {}, {iBeam}},
       {arrow, iBeam},
       3},
      {"a picture with too few pixels is skipped",
       true,
       {{CursorImage{4, 4, 0, 0, {1, 2, 3}}}, {iBeam}},
       {arrow, iBeam},
       3},
      {"without a serial every tick reads the picture, and only changes are reported",
       false,
       {{}, {}, {iBeam}, {}},
       {arrow, iBeam},
       5},
      {"the serial is trusted: a picture changed under the same serial waits for the next pointer",
       true,
       {{iBeam, true}, {}, {iBeam}},
       {arrow, iBeam},
       2},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A fresh clock, source and watcher for each case, so that neither the read count nor the last
    // reported shape carries over.
    test::TestEnvironment environment;
    test::FakeCursorSource source;
    source.serialKnown = testCase.serialKnown;
    source.show(arrow);
    PointerShapeWatcher watcher(environment.env(), source);
    std::vector<PointerShape> reports;
    watcher.onShape = [&](const PointerShape& shape) { reports.push_back(shape); };
    asio::post(environment.mainActor().executor(), [&] { watcher.setRunning(true); });
    environment.mainActor().runUntilIdle();
    for (const auto& step : testCase.steps) {
      // Assigning shown directly swaps the picture and keeps the serial; show() is the ordinary
      // change to another pointer.
      if (step.show && step.sameSerial)
        source.shown = *step.show;
      else if (step.show)
        source.show(*step.show);
      environment.clock().advance(PointerShapeWatcher::pollInterval);
    }
    std::vector<PointerShape> expected;
    for (const auto& image : testCase.reported) expected.push_back(shapeOf(image));
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(source.pictureReads, testCase.pictureReads);
  }
}

// Counts looks at the serial rather than reports, since an unchanged pointer is looked at on every
// poll but reported just once.
TEST_F(PointerShapeWatcherTest, PollsFifteenTimesASecondWithOneTimerWhileRunning) {
  setRunning(true);
  setRunning(true);
  EXPECT_EQ(environment.clock().pendingTimers(), 1u);
  EXPECT_EQ(reports.size(), 1u) << "turning it on again does not poll";
  // The start has already looked at the serial, so the count is taken as a difference.
  const int looksBefore = source.serialLooks;
  // One advance over a whole second has to run every poll that falls due in it, each setting up
  // the next.
  environment.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(source.serialLooks - looksBefore, 15);

  // Stopping twice is harmless, and the pending timer goes with the first stop instead of firing
  // once more.
  setRunning(false);
  setRunning(false);
  EXPECT_FALSE(watcher.isRunning());
  EXPECT_EQ(environment.clock().pendingTimers(), 0u);
  const int looksStopped = source.serialLooks;
  environment.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(source.serialLooks, looksStopped);

  // Each start reports at once, also the shape reported before the stop.
  setRunning(true);
  // Starting again forgets what was last reported; otherwise the unchanged arrow would be taken as
  // old news and a new listener would get no shape.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], reports[0]);
}

TEST_F(PointerShapeWatcherTest, AWatcherGoneWhileRunningPollsNoMore) {
  // A watcher of its own, because the fixture's lives until the end of the test. The fixture's is
  // never started here, so any pending timer would belong to this one.
  auto own = std::make_unique<PointerShapeWatcher>(environment.env(), source);
  onMain([&] { own->setRunning(true); });
  const int reads = source.pictureReads;
  own.reset();
  // A new pointer, so that a poll outliving the watcher would have to read the picture and show up
  // in the count.
  source.show(iBeam);
  environment.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(source.pictureReads, reads);
  EXPECT_EQ(environment.clock().pendingTimers(), 0u);
}

TEST(PointerShapeRendering, PNGsAreTwiceTheSizeWithStraightAlphaOrNone) {
  struct Case {
    std::string name;
    CursorImage image;
    std::optional<std::uint32_t> firstPixel;  // none: no PNG
  };
  // XFixes multiplies the colours by alpha while PNG keeps them straight, so rendering has to
  // divide: red 0x40 at alpha 0x80 is 64 * 255 / 128 = 127.5, rounded to 0x80. With alpha 0 there
  // is nothing to divide by, and the pixel stays all zero. The 9000 wide image has all its pixels,
  // so it is the doubled width of 18000 that is refused.
  const std::vector<Case> cases{
      {"opaque", {1, 1, 0, 0, {0xFF102030u}}, 0xFF102030u},
      {"half transparent red, premultiplied by XFixes", {1, 1, 0, 0, {0x80400000u}}, 0x80800000u},
      {"fully transparent", {1, 1, 0, 0, {0x00000000u}}, 0x00000000u},
      {"no width", {0, 16, 0, 0, {}}, std::nullopt},
      {"fewer pixels than its size", {2, 2, 0, 0, {1, 2, 3}}, std::nullopt},
      {"too large to draw twice", {9000, 1, 0, 0, std::vector<std::uint32_t>(9000)}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto png = PointerShapeWatcher::renderPNG(testCase.image, 2);
    ASSERT_EQ(png.has_value(), testCase.firstPixel.has_value());
    if (!png) continue;
    auto decoded = test::decodePng(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 2 * testCase.image.width);
    EXPECT_EQ(decoded->height, 2 * testCase.image.height);
    // Each source image has one pixel, so all four pixels of the doubled PNG must equal it.
    for (auto pixel : decoded->pixels) EXPECT_EQ(pixel, *testCase.firstPixel);
  }
}

}  // namespace
}  // namespace jx
