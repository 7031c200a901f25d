// The capture registry with the X11 capture service against the private Xorg of the dummy driver, in real
// time: a painted display arrives in BGRA with its exact pixels and size at about the requested rate, halved
// for the logical size of a hiDPI display; an unchanged screen sends nothing; the pointer is drawn only when
// asked and not while hidden; switching a captured virtual display off ends the capture with a stop error; a
// display switched to another mode is captured at its new size, never stretched.

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <algorithm>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/XorgCaptureTest.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/FrameComposition.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "platform/x11/XcbHandles.h"
#include "support/AnimatedWindow.h"
#include "support/BoundingBox.h"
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

// A client that paints small changes here and there, scrolls parts of the picture, moves a window and the
// pointer, one step at a time, and then tells what the display should look like: a whole grab of the screen with
// the pointer drawn in.
class ScatteredChanges {
 public:
  ScatteredChanges(const std::string& display, const DisplayRect& area)
      : area_(area), connection_(xcb_connect(display.c_str(), nullptr)) {
    c_ = connection_.get();
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const std::uint32_t values[] = {0x203040, 1};
    window_ = make(area, values);
    const DisplayRect small{area.x + 40, area.y + 40, 90, 60};
    const std::uint32_t otherValues[] = {0xE0A020, 1};
    moving_ = make(small, otherValues);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_xfixes_query_version_reply_t* version =
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr);
    std::free(version);
    sync();
    grabber_ = std::move(*x11::XShmScreenGrabber::open(display));
  }

  // One step: a few rectangles of new colours, now and then a scroll, a moved window or a moved pointer.
  void step() {
    const int width = static_cast<int>(area_.width), height = static_cast<int>(area_.height);
    for (int i = 1 + static_cast<int>(random_() % 6); i > 0; --i) {
      std::uint32_t colour = random_() & 0xFFFFFF;
      xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t r{static_cast<std::int16_t>(random_() % width), static_cast<std::int16_t>(random_() % height),
                              static_cast<std::uint16_t>(1 + random_() % 40), static_cast<std::uint16_t>(1 + random_() % 30)};
      xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
    }
    if (random_() % 4 == 0) {
      const auto x = static_cast<std::int16_t>(random_() % (width / 2));
      const auto y = static_cast<std::int16_t>(random_() % (height / 2));
      xcb_copy_area(c_, window_, window_, gc_, x, static_cast<std::int16_t>(y + 3), x, y, 200, 120);
    }
    if (random_() % 3 == 0) {
      const std::uint32_t at[] = {static_cast<std::uint32_t>(area_.x + random_() % (width - 90)),
                                  static_cast<std::uint32_t>(area_.y + random_() % (height - 60))};
      xcb_configure_window(c_, moving_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    }
    if (random_() % 3 == 0)
      xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0,
                       static_cast<std::int16_t>(area_.x + random_() % width),
                       static_cast<std::int16_t>(area_.y + random_() % height));
    sync();
  }

  // The display as it is now, the pointer drawn in as the capture draws it.
  std::vector<std::uint32_t> expected() {
    auto grabbed = grabber_->grab(area_);
    EXPECT_TRUE(grabbed);
    if (!grabbed) return {};
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(area_.width * area_.height));
    const media::BgraView copy{reinterpret_cast<std::uint8_t*>(pixels.data()), static_cast<int>(area_.width),
                               static_cast<int>(area_.height), static_cast<int>(area_.width) * 4};
    for (int y = 0; y < copy.height; ++y)
      std::memcpy(copy.data + y * copy.bytesPerRow, grabbed->data + y * grabbed->bytesPerRow,
                  static_cast<std::size_t>(copy.width) * 4);
    x11::Reply<xcb_xfixes_get_cursor_image_reply_t> image(
        xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    if (image) {
      const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(image.get());
      x11::CursorImage cursor{image->width, image->height, image->xhot, image->yhot,
                              std::vector<std::uint32_t>(words, words + image->width * image->height)};
      x11::drawCursor(copy, cursor, image->x - area_.x, image->y - area_.y);
    }
    return pixels;
  }

 private:
  xcb_window_t make(const DisplayRect& rect, const std::uint32_t* values) {
    xcb_window_t window = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window);
    return window;
  }
  void sync() { x11::owned(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  DisplayRect area_;
  x11::Connection connection_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_window_t moving_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::mt19937 random_{20261216};
  std::unique_ptr<x11::XShmScreenGrabber> grabber_;
};

// Frames are grabbed only where the screen changed since the picture their buffer held (and where the pointer was
// drawn into it): every frame the capture settles on is, pixel for pixel, the whole screen as it is.
TEST_F(CaptureXorgTest, FramesMadeOfTheChangedPartsAreTheWholeScreenPixelForPixel) {
  auto [id, display] = addVirtualDisplay(1024, 768);
  const auto& root = display.rootBounds;
  ScatteredChanges changes(xorg.display(), root);
  const auto wanted = configuration(60, true);
  auto capture = acquire(id, wanted);
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<test::RecordingSink>();
  sink->keepsOnlyNewest = true;
  capture->addSink(sink);
  ASSERT_TRUE(waitFor([&] { return sink->count() >= 1; }));

  int compared = 0;
  std::size_t frames = sink->count();
  for (int step = 0; step < 120; ++step) {
    changes.step();
    // The frames of this step: at least one, then quiet.
    ASSERT_TRUE(waitFor([&] { return sink->count() > frames; }, 2s)) << "step " << step << " made no frame";
    frames = settledCount(*sink, 80ms);
    auto frame = sink->last();
    ASSERT_TRUE(frame);
    const auto expected = changes.expected();
    int wrong = 0;
    for (int y = 0; y < frame->height(); ++y)
      for (int x = 0; x < frame->width(); ++x) {
        const std::uint32_t want = 0xFF000000u | expected[static_cast<std::size_t>(y * frame->width() + x)];
        if (pixelOf(*frame, x, y) != want && wrong++ < 3)
          ADD_FAILURE() << "step " << step << ": pixel " << x << "," << y << " is " << std::hex << pixelOf(*frame, x, y)
                        << ", the screen shows " << want;
      }
    ASSERT_EQ(wrong, 0) << "step " << step;
    ++compared;
  }
  EXPECT_EQ(compared, 120);
  EXPECT_GT(frames, 120u);
  capture->removeSink(sink);
  registry->release(id, wanted);
}

// Measures, as each frame arrives, its size and where a painted square of one colour lies in it.
class SquareMeasuringSink final : public CaptureSink {
 public:
  struct Seen {
    int width = 0;
    int height = 0;
    std::optional<DisplayRect> square;  // the square's bounding box within the searched corner
    std::chrono::steady_clock::time_point at;
  };

  SquareMeasuringSink(std::uint32_t colour, int corner) : colour_(0xFF000000u | colour), corner_(corner) {}

  void didOutput(DisplayCapture&, const media::PixelBufferRef& frame) override {
    Seen seen{frame->width(), frame->height(), std::nullopt, std::chrono::steady_clock::now()};
    const DisplayRect corner{0, 0, std::min(corner_, frame->width()), std::min(corner_, frame->height())};
    seen.square = test::boundingBox(corner, [&](std::int64_t x, std::int64_t y) {
      return pixelOf(*frame, static_cast<int>(x), static_cast<int>(y)) == colour_;
    });
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const std::uint32_t colour_;
  const int corner_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Another client switches a captured display to another mode: within a second the frames have the size the display
// has now, by the rule the capture was made with (half of each side for the logical size of a hiDPI display), on a
// still screen (the new size is itself a change) as on a moving one, and no frame ever shows the picture scaled into
// the other size: a painted square stays square, where it was, in every frame.
TEST_F(CaptureXorgTest, AModeChangeOfACapturedDisplayGivesFramesOfItsNewSizeAndNeverAStretchedOne) {
  struct Case {
    const char* name;
    bool hiDPI;
    Resolution resolution;
    bool moving;
  };
  const Case cases[] = {
      {"standard, still", false, Resolution::logical, false},
      {"standard, moving", false, Resolution::logical, true},
      {"hiDPI logical, still", true, Resolution::logical, false},
      {"hiDPI logical, moving", true, Resolution::logical, true},
      {"hiDPI native, still", true, Resolution::native, false},
      {"hiDPI native, moving", true, Resolution::native, true},
  };
  constexpr std::uint32_t squareColour = 0x40C080;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1280x720 points, 2560x1440 pixels for hiDPI, switched to 1024x768 points.
    const int pixels = c.hiDPI ? 2 : 1;
    auto [id, display] = addVirtualDisplay(1280, 720, c.hiDPI);
    const auto root = display.rootBounds;
    ASSERT_EQ(root.width, 1280 * pixels);
    // A black window over the display as it is and as it will be, with a square near its top left.
    test::PaintedWindow window(
        xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y),
        static_cast<std::uint16_t>(1280 * pixels), static_cast<std::uint16_t>(768 * pixels),
        {{static_cast<std::int16_t>(100 * pixels), static_cast<std::int16_t>(100 * pixels),
          static_cast<std::uint16_t>(300 * pixels), static_cast<std::uint16_t>(300 * pixels), squareColour}});
    window.warpPointer(5, 5);
    std::optional<test::AnimatedWindow> animator;
    if (c.moving)
      animator.emplace(xorg.display(), static_cast<std::int16_t>(root.x + 1000 * pixels),
                       static_cast<std::int16_t>(root.y + 600 * pixels));

    // Frame pixels to a point.
    const int scale = c.resolution == Resolution::logical ? 1 : pixels;
    const auto wanted = configuration(30, false, c.resolution);
    auto capture = acquire(id, wanted);
    ASSERT_TRUE(capture);
    auto sink = std::make_shared<SquareMeasuringSink>(squareColour, 500 * scale);
    capture->addSink(sink);
    ASSERT_TRUE(waitFor([&] { return !sink->seen().empty(); }));
    EXPECT_EQ(sink->seen().front().width, 1280 * scale);

    // A mode the server has, which the output offers from now on, as a desktop's display settings choose it.
    const std::string mode = c.hiDPI ? "2048x1536" : "1024x768";
    xorg.xrandr("--addmode " + display.outputName + " " + mode);
    xorg.xrandr("--output " + display.outputName + " --mode " + mode);
    const auto changed = std::chrono::steady_clock::now();
    const int width = 1024 * scale, height = 768 * scale;
    const auto isNew = [&](const SquareMeasuringSink::Seen& seen) {
      return seen.width == width && seen.height == height;
    };
    ASSERT_TRUE(waitFor(
        [&] {
          auto seen = sink->seen();
          return std::any_of(seen.begin(), seen.end(), isNew);
        },
        1s))
        << "no frame of " << width << "x" << height << " within a second";
    // The frames that follow, still or moving, keep the new size.
    if (c.moving) {
      const auto count = sink->seen().size();
      ASSERT_TRUE(waitFor([&] { return sink->seen().size() >= count + 5; }, 5s)) << "the moving screen stopped";
    }
    capture->removeSink(sink);

    const auto seen = sink->seen();
    auto firstNew = std::find_if(seen.begin(), seen.end(), isNew);
    ASSERT_NE(firstNew, seen.end());
    EXPECT_LE(firstNew->at - changed, 1s);
    const DisplayRect square{100 * scale, 100 * scale, 300 * scale, 300 * scale};
    for (auto frame = seen.begin(); frame != seen.end(); ++frame) {
      const auto index = frame - seen.begin();
      if (frame > firstNew) {
        EXPECT_TRUE(isNew(*frame)) << "frame " << index << " is " << frame->width << "x" << frame->height;
      } else if (frame < firstNew) {
        EXPECT_EQ(frame->width, 1280 * scale) << "frame " << index;
        EXPECT_EQ(frame->height, 720 * scale) << "frame " << index;
      }
      ASSERT_TRUE(frame->square) << "frame " << index << " shows no square";
      EXPECT_EQ(*frame->square, square) << "frame " << index << " of " << frame->width << "x" << frame->height
                                        << " shows the square at " << frame->square->x << "," << frame->square->y << " "
                                        << frame->square->width << "x" << frame->square->height;
    }
    EXPECT_EQ(capture->frameSize(), (DisplayCapture::FrameSize{double(width), double(height)}));
    registry->release(id, wanted);
    run(manager->tearDownAllDisplays());
    xorg.xrandr("--delmode " + display.outputName + " " + mode);
  }
}

}  // namespace
}  // namespace jx
