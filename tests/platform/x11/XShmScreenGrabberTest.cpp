// Screen grabs over MIT-SHM on the private Xorg: exact pixels of a painted window, without the pointer,
// into strided buffers, one reused segment, and clear failures.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/x11/XShmScreenGrabber.h"
#include "support/PaintedWindow.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

// A window at 100,50 of 400x300: four quadrants, and a one-pixel white cross through its middle.
constexpr DisplayRect kWindow{100, 50, 400, 300};
const std::vector<test::PaintedArea> kAreas = {{0, 0, 200, 150, 0xFF0000},   {200, 0, 200, 150, 0x00FF00},
                                               {0, 150, 200, 150, 0x0000FF}, {200, 150, 200, 150, 0x808040},
                                               {0, 149, 400, 1, 0xFFFFFF},   {199, 0, 1, 300, 0xFFFFFF}};

// Outside the window only the alpha is known.
std::optional<std::uint32_t> expectedAt(std::int64_t rootX, std::int64_t rootY) {
  std::int64_t x = rootX - kWindow.x, y = rootY - kWindow.y;
  if (x < 0 || y < 0 || x >= kWindow.width || y >= kWindow.height) return std::nullopt;
  if (x == 199 || y == 149) return 0xFFFFFFFF;
  if (y < 150) return x < 200 ? 0xFFFF0000 : 0xFF00FF00;
  return x < 200 ? 0xFF0000FF : 0xFF808040;
}

// The number of pixels of `view` (showing `rect`) that differ from the painted picture.
int mismatches(const media::ConstBgraView& view, const DisplayRect& rect) {
  int wrong = 0;
  for (int y = 0; y < view.height; ++y)
    for (int x = 0; x < view.width; ++x) {
      auto expected = expectedAt(rect.x + x, rect.y + y);
      if (expected ? view.pixel(x, y) != *expected : view.pixel(x, y) >> 24 != 0xFF) ++wrong;
    }
  return wrong;
}

class XShmScreenGrabberTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  test::PaintedWindow window{server.display(), 100, 50, 400, 300, kAreas};
  std::unique_ptr<x11::XShmScreenGrabber> grabber = [&] {
    auto opened = x11::XShmScreenGrabber::open(server.display());
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }();
};

TEST_F(XShmScreenGrabberTest, GrabsThePaintedPixelsExactlyWithoutThePointer) {
  ASSERT_TRUE(grabber);
  // The pointer sits on the cross, where any pixel of it would show.
  window.warpPointer(100 + 199, 50 + 149);
  for (const DisplayRect& rect : {kWindow, DisplayRect{150, 75, 31, 17}, DisplayRect{290, 190, 20, 20}}) {
    auto view = grabber->grab(rect);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->width, rect.width);
    EXPECT_EQ(view->height, rect.height);
    EXPECT_EQ(mismatches(*view, rect), 0) << rect.x << "," << rect.y;
  }
}

TEST_F(XShmScreenGrabberTest, GrabsIntoAnyBufferWithItsOwnRowLength) {
  ASSERT_TRUE(grabber);
  constexpr int kPadding = 52;
  const DisplayRect rect{180, 120, 45, 61};
  const int bytesPerRow = static_cast<int>(rect.width) * 4 + kPadding;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytesPerRow * rect.height), 0xAB);
  media::BgraView target{buffer.data(), static_cast<int>(rect.width), static_cast<int>(rect.height), bytesPerRow};
  ASSERT_TRUE(grabber->grabInto(rect, target));
  EXPECT_EQ(mismatches(target, rect), 0);
  int paddingTouched = 0;
  for (int y = 0; y < rect.height; ++y)
    for (int i = 0; i < kPadding; ++i)
      if (buffer[static_cast<std::size_t>(y * bytesPerRow + rect.width * 4 + i)] != 0xAB) ++paddingTouched;
  EXPECT_EQ(paddingTouched, 0);

  target.width -= 1;
  auto wrongSize = grabber->grabInto(rect, target);
  ASSERT_FALSE(wrongSize);
  EXPECT_EQ(wrongSize.error().kind, GrabFailure::Kind::badRectangle);
}

TEST_F(XShmScreenGrabberTest, GrabsStraightIntoFramesOfItsOwnStorageWhichOutliveIt) {
  ASSERT_TRUE(grabber);
  window.warpPointer(100 + 199, 50 + 149);
  // 400 pixels make rows of exactly 1600 bytes, a multiple of the pool's alignment: the server writes there.
  media::PixelBufferPool pool(media::PixelFormat::bgra, 400, 300, 2, grabber->frameStorage());
  auto frame = pool.makeBuffer();
  ASSERT_TRUE(frame);
  std::memset(frame->plane(0), 0xAB, static_cast<std::size_t>(frame->bytesPerRow(0)) * 300);
  media::BgraView view{frame->plane(0), 400, 300, frame->bytesPerRow(0)};
  ASSERT_TRUE(grabber->canGrabDirectlyInto(view));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(grabber->grabInto(kWindow, view));
    EXPECT_EQ(mismatches(view, kWindow), 0);
  }
  // The frame's lower half as a target of its own, at an offset into the segment.
  media::BgraView lower{frame->plane(0) + 150 * frame->bytesPerRow(0), 400, 150, frame->bytesPerRow(0)};
  ASSERT_TRUE(grabber->canGrabDirectlyInto(lower));
  ASSERT_TRUE(grabber->grabInto({100, 200, 400, 150}, lower));
  EXPECT_EQ(mismatches(lower, {100, 200, 400, 150}), 0);

  // Rows the server would not write that way, and ordinary memory, take a grab and a copy.
  media::PixelBufferPool oddPool(media::PixelFormat::bgra, 45, 61, 1, grabber->frameStorage());
  auto odd = oddPool.makeBuffer();
  media::BgraView oddView{odd->plane(0), 45, 61, odd->bytesPerRow(0)};
  EXPECT_FALSE(grabber->canGrabDirectlyInto(oddView));
  ASSERT_TRUE(grabber->grabInto({180, 120, 45, 61}, oddView));
  EXPECT_EQ(mismatches(oddView, {180, 120, 45, 61}), 0);
  std::vector<std::uint8_t> plain(400 * 300 * 4);
  EXPECT_FALSE(grabber->canGrabDirectlyInto({plain.data(), 400, 300, 1600}));

  // A consumer may keep a frame after the capture ended.
  grabber.reset();
  EXPECT_EQ(mismatches(view, kWindow), 0);
  frame.reset();
  EXPECT_EQ(pool.buffersInUse(), 0u);
}

TEST_F(XShmScreenGrabberTest, KeepsOneSegmentForGrabsUpToItsSize) {
  ASSERT_TRUE(grabber);
  auto whole = grabber->grab({0, 0, 2048, 1536});
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(mismatches(*whole, {0, 0, 2048, 1536}), 0);
  const std::uint8_t* segment = whole->data;
  auto small = grabber->grab({120, 60, 64, 64});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->data, segment);
  EXPECT_EQ(mismatches(*small, {120, 60, 64, 64}), 0);
  auto again = grabber->grab(kWindow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, segment);
  EXPECT_EQ(mismatches(*again, kWindow), 0);
}

TEST_F(XShmScreenGrabberTest, RefusesRectanglesItCannotGrabAndGoesOn) {
  ASSERT_TRUE(grabber);
  struct Case {
    DisplayRect rect;
    GrabFailure::Kind kind;
  };
  for (const Case& c :
       {Case{{0, 0, 0, 10}, GrabFailure::Kind::badRectangle}, Case{{0, 0, 40000, 10}, GrabFailure::Kind::badRectangle},
        Case{{0, 0, 10, -5}, GrabFailure::Kind::badRectangle}, Case{{2000, 0, 100, 100}, GrabFailure::Kind::refused},
        Case{{-10, 0, 100, 100}, GrabFailure::Kind::refused}}) {
    auto result = grabber->grab(c.rect);
    ASSERT_FALSE(result) << c.rect.x << "," << c.rect.width;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
  }
  auto fine = grabber->grab(kWindow);
  ASSERT_TRUE(fine);
  EXPECT_EQ(mismatches(*fine, kWindow), 0);
}

TEST(XShmScreenGrabber, OpeningFailsClearlyWithoutAServerOrWithoutSharedMemory) {
  auto none = x11::XShmScreenGrabber::open(test::XorgServer::unusedDisplay());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, GrabFailure::Kind::noDisplay);

  test::XorgServer withoutShm({"-extension", "MIT-SHM"});
  auto refused = x11::XShmScreenGrabber::open(withoutShm.display());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GrabFailure::Kind::noSharedMemory);
  EXPECT_NE(refused.error().message.find("MIT-SHM"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace jx
