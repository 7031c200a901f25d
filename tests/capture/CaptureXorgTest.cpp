// The capture registry with the X11 capture service against the private Xorg of the dummy driver, in real
// time: a painted display arrives in BGRA with its exact pixels and size at about the requested rate, halved
// for the logical size of a hiDPI display; an unchanged screen sends nothing; the pointer is drawn only when
// asked and not while hidden; switching a captured virtual display off ends the capture with a stop error.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/XorgCaptureTest.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
#include "support/AnimatedWindow.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Resolution = CaptureConfiguration::Resolution;

CaptureConfiguration configuration(std::int64_t frameRate, bool showsCursor, Resolution resolution = Resolution::native,
                                   media::PixelFormat format = media::PixelFormat::bgra) {
  return {.frameRate = frameRate, .resolution = resolution, .showsCursor = showsCursor, .pixelFormat = format};
}

std::uint32_t pixelOf(const media::PixelBuffer& frame, int x, int y) {
  return media::ConstBgraView(frame.plane(0), frame.width(), frame.height(), frame.bytesPerRow(0)).pixel(x, y);
}

// Pixels of the square of side 2 × radius around (x, y) that are not `colour`.
int pixelsOtherThan(const media::PixelBuffer& frame, int x, int y, int radius, std::uint32_t colour) {
  int count = 0;
  for (int row = std::max(y - radius, 0); row < std::min(y + radius, frame.height()); ++row)
    for (int column = std::max(x - radius, 0); column < std::min(x + radius, frame.width()); ++column)
      if (pixelOf(frame, column, row) != colour) ++count;
  return count;
}

class CaptureXorgTest : public test::XorgCaptureTest {
 protected:
  void TearDown() override {
    run(manager->tearDownAllDisplays());
    registry.reset();
    actor.runUntilIdle();
  }

  std::shared_ptr<DisplayCapture> acquire(const Uuid& display, const CaptureConfiguration& wanted) {
    auto result = test::startAcquire(actor, registry, display, wanted);
    if (!actor.runUntil([&] { return result->has_value(); }, 10s)) {
      ADD_FAILURE() << "acquire did not finish";
      return nullptr;
    }
    if (!**result) {
      ADD_FAILURE() << (*result)->error().localizedDescription();
      return nullptr;
    }
    return ***result;
  }
  // Runs the main actor (it follows the display configuration) while waiting.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return actor.runUntil(done, limit);
  }
  void pass(std::chrono::milliseconds time) {
    actor.runUntil([] { return false; }, time);
  }
  // Waits until no frame came for `quiet`; the count then.
  std::size_t settledCount(const test::RecordingSink& sink, std::chrono::milliseconds quiet = 300ms) {
    std::size_t count = sink.count();
    for (int round = 0; round < 20; ++round) {
      pass(quiet);
      if (sink.count() == count) return count;
      count = sink.count();
    }
    ADD_FAILURE() << "frames kept coming";
    return count;
  }
};

TEST_F(CaptureXorgTest, APaintedHiDPIDisplayArrivesWithItsExactPixelsAtAboutTheRequestedRate) {
  auto [id, display] = addVirtualDisplay(1280, 720, true);  // 2560x1440 pixels
  const auto& root = display.rootBounds;
  ASSERT_EQ(root.width, 2560);
  // Quadrants of four colours; every edge falls on an even pixel, so the halved picture keeps them exact.
  const std::vector<test::PaintedArea> quadrants = {{0, 0, 1280, 720, 0xFF0000},
                                                    {1280, 0, 1280, 720, 0x00FF00},
                                                    {0, 720, 1280, 720, 0x0000FF},
                                                    {1280, 720, 1280, 720, 0xFFFFFF}};
  test::PaintedWindow window(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y),
                             2560, 1440, quadrants);
  auto expected = [](int x, int y, int width, int height) -> std::uint32_t {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    return 0xFF000000u | (bottom ? (right ? 0xFFFFFF : 0x0000FF) : (right ? 0x00FF00 : 0xFF0000));
  };

  struct Case {
    Resolution resolution;
    int width;
    int height;
  };
  for (const Case& testCase : {Case{Resolution::native, 2560, 1440}, Case{Resolution::logical, 1280, 720}}) {
    SCOPED_TRACE(testCase.resolution == Resolution::native ? "native" : "logical");
    const auto wanted = configuration(30, false, testCase.resolution);
    auto capture = acquire(id, wanted);
    ASSERT_TRUE(capture);
    auto sink = std::make_shared<test::RecordingSink>();
    sink->keepsOnlyNewest = true;
    capture->addSink(sink);
    ASSERT_TRUE(waitFor([&] { return sink->count() >= 1; }));
    settledCount(*sink);
    auto frame = sink->last();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), testCase.width);
    EXPECT_EQ(frame->height(), testCase.height);
    EXPECT_EQ(frame->format(), media::PixelFormat::bgra);
    EXPECT_EQ(capture->frameSize(), (DisplayCapture::FrameSize{double(testCase.width), double(testCase.height)}));
    int wrong = 0;
    for (int y = 0; y < frame->height(); ++y)
      for (int x = 0; x < frame->width(); ++x)
        if (pixelOf(*frame, x, y) != expected(x, y, frame->width(), frame->height()) && wrong++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << pixelOf(*frame, x, y);
    EXPECT_EQ(wrong, 0);
    for (const auto& received : sink->received()) EXPECT_TRUE(received.onQueue);
    capture->removeSink(sink);
    registry->release(id, wanted);
  }

  // A corner that changes all the time: frames keep coming, and by the capture's own clock no faster than the
  // requested 30 per second (how many fewer depends on the machine's load).
  const auto wanted = configuration(30, false);
  auto capture = acquire(id, wanted);
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<test::RecordingSink>();
  sink->keepsOnlyNewest = true;
  capture->addSink(sink);
  test::AnimatedWindow animator(xorg.display(), static_cast<std::int16_t>(root.x + 8),
                                static_cast<std::int16_t>(root.y + 8));
  pass(1500ms);
  const std::size_t before = sink->count();
  pass(2000ms);
  const auto received = sink->received();
  ASSERT_GE(received.size(), before + 2) << "frames stopped";
  const auto first = received[before].presented;
  const auto inTwoSeconds = std::count_if(received.begin() + before, received.end(),
                                          [&](const auto& frame) { return frame.presented - first < 2s; });
  EXPECT_LE(inTwoSeconds, 61);
  EXPECT_GT(capture->measuredFrameRate(), 0.0);
  EXPECT_LE(capture->measuredFrameRate(), 31.0);
}

TEST_F(CaptureXorgTest, AnUnchangedScreenSendsNoFramesAndChangesElsewhereDoNotCount) {
  auto [id, display] = addVirtualDisplay(1280, 720, false);
  const auto& root = display.rootBounds;
  test::PaintedWindow window(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y),
                             1280, 720, {{0, 0, 1280, 720, 0x336699}});
  // The pointer away from the captured display.
  window.warpPointer(10, 10);

  auto capture = acquire(id, configuration(60, true));
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<test::RecordingSink>();
  sink->keepsOnlyNewest = true;
  capture->addSink(sink);
  ASSERT_TRUE(waitFor([&] { return sink->count() >= 1; }));
  const std::size_t settled = settledCount(*sink);
  pass(1000ms);
  EXPECT_EQ(sink->count(), settled) << "frames of an unchanged screen";
  EXPECT_EQ(capture->measuredFrameRate(), 0);

  // Painting on the other display, and the pointer moving there, change nothing of this one.
  {
    test::PaintedWindow elsewhere(xorg.display(), 100, 100, 200, 200, {{0, 0, 200, 200, 0xFF00FF}});
    elsewhere.warpPointer(150, 150);
    pass(500ms);
  }
  pass(300ms);
  EXPECT_EQ(sink->count(), settled);

  // Painting on the display sends a frame with the change.
  test::PaintedWindow change(xorg.display(), static_cast<std::int16_t>(root.x + 100),
                             static_cast<std::int16_t>(root.y + 100), 50, 50, {{0, 0, 50, 50, 0xFFFF00}});
  ASSERT_TRUE(waitFor([&] { return sink->count() > settled; }, 2s));
  ASSERT_TRUE(waitFor([&] { return pixelOf(*sink->last(), 125, 125) == 0xFFFFFF00u; }, 2s));
  const std::size_t painted = settledCount(*sink);

  // The shown pointer moving onto the display is a change too.
  change.warpPointer(static_cast<std::int16_t>(root.x + 600), static_cast<std::int16_t>(root.y + 400));
  EXPECT_TRUE(waitFor([&] { return sink->count() > painted; }, 2s));
}

TEST_F(CaptureXorgTest, ThePointerIsDrawnOnlyWhenAskedAndNotWhileHidden) {
  auto [id, display] = addVirtualDisplay(1280, 720, false);
  const auto& root = display.rootBounds;
  const std::uint32_t background = 0xFF204060;
  test::PaintedWindow window(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y),
                             1280, 720, {{0, 0, 1280, 720, background & 0xFFFFFF}});
  window.warpPointer(static_cast<std::int16_t>(root.x + 640), static_cast<std::int16_t>(root.y + 360));

  auto shown = acquire(id, configuration(30, true));
  auto notShown = acquire(id, configuration(30, false));
  ASSERT_TRUE(shown && notShown);
  auto withPointer = std::make_shared<test::RecordingSink>();
  auto withoutPointer = std::make_shared<test::RecordingSink>();
  withPointer->keepsOnlyNewest = withoutPointer->keepsOnlyNewest = true;
  shown->addSink(withPointer);
  notShown->addSink(withoutPointer);
  ASSERT_TRUE(waitFor([&] { return withPointer->count() >= 1 && withoutPointer->count() >= 1; }));
  settledCount(*withPointer);
  settledCount(*withoutPointer);
  EXPECT_GT(pixelsOtherThan(*withPointer->last(), 640, 360, 24, background), 20);
  EXPECT_EQ(pixelsOtherThan(*withoutPointer->last(), 640, 360, 24, background), 0);
  // Elsewhere both frames are the painted colour.
  EXPECT_EQ(pixelsOtherThan(*withPointer->last(), 200, 200, 100, background), 0);

  // Viewers of the display asked to hide the pointer: the next frame leaves it out, until they no longer do.
  registry->setCursorHidden({id});
  ASSERT_TRUE(waitFor([&] { return pixelsOtherThan(*withPointer->last(), 640, 360, 24, background) == 0; }, 2s));
  registry->setCursorHidden({});
  ASSERT_TRUE(waitFor([&] { return pixelsOtherThan(*withPointer->last(), 640, 360, 24, background) > 20; }, 2s));
  EXPECT_EQ(pixelsOtherThan(*withoutPointer->last(), 640, 360, 24, background), 0);
}

TEST_F(CaptureXorgTest, SwitchingACapturedVirtualDisplayOffEndsTheCaptureWithAStopError) {
  auto [id, display] = addVirtualDisplay(1280, 720, false);
  auto capture = acquire(id, configuration(30, false, Resolution::logical, media::PixelFormat::nv12));
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<test::RecordingSink>();
  sink->keepsOnlyNewest = true;
  capture->addSink(sink);
  ASSERT_TRUE(waitFor([&] { return sink->count() >= 1; }));
  EXPECT_EQ(sink->last()->format(), media::PixelFormat::nv12);
  EXPECT_TRUE(capture->isRunning());

  xorg.xrandr("--output " + display.outputName + " --off");
  ASSERT_TRUE(waitFor([&] { return capture->stopError().has_value(); }, 5s));
  EXPECT_EQ(capture->stopError(), "The display was disconnected.");
  EXPECT_FALSE(capture->isRunning());
  EXPECT_EQ(capture->measuredFrameRate(), 0);
  // The manager saw the display go and the registry's hook dropped its captures.
  EXPECT_TRUE(waitFor([&] { return manager->displays().empty() && registry->entries().empty(); }, 5s));
  const std::size_t frames = sink->count();
  pass(300ms);
  EXPECT_EQ(sink->count(), frames);
}

}  // namespace
}  // namespace jx
