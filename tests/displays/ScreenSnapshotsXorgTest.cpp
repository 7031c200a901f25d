// Thumbnails of a real display on the private Xorg: a 1920x1080 virtual display painted with known colours
// gives a 480x270 thumbnail of exactly those colours, with the pointer left out. The thumbnail is written
// to test-output/ScreenSnapshotsXorgTest.*/thumbnail.png for a person to look at.

#include <gtest/gtest.h>

#include <atomic>

#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenSnapshots.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

// Top half: eight bars of 240 pixels; bottom half: four of 480. One thumbnail pixel is 4x4 display pixels.
constexpr std::uint32_t kTop[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0xFFFFFF, 0x808080};
constexpr std::uint32_t kBottom[] = {0x102030, 0xC0A080, 0x7F7F00, 0x000000};

std::vector<test::PaintedArea> pattern() {
  std::vector<test::PaintedArea> areas;
  for (int i = 0; i < 8; ++i) areas.push_back({static_cast<std::int16_t>(i * 240), 0, 240, 540, kTop[i]});
  for (int i = 0; i < 4; ++i) areas.push_back({static_cast<std::int16_t>(i * 480), 540, 480, 540, kBottom[i]});
  return areas;
}

Task<void> refreshAndMark(ScreenSnapshots& snapshots, std::vector<DisplayId> wanted, std::atomic<bool>& done) {
  co_await snapshots.refresh(std::move(wanted), 480);
  done = true;
}

TEST(ScreenSnapshotsXorgTest, ThumbnailOfAPaintedDisplayShowsItsColours) {
  test::XorgServer& server = test::XorgServer::shared();
  test::TestEnvironment environment;
  HeadlessMainActor& actor = environment.mainActor();
  x11::RandrDisplays displays(actor, server.display());
  JXVirtualDisplayBridge bridge(actor, displays);
  VirtualDisplayConfiguration configuration;
  configuration.name = "Painted";
  configuration.width = 1920;
  configuration.height = 1080;
  configuration.hiDPI = false;
  auto handle = bridge.createDisplayWithDescriptor(*configuration.makeDescriptor());
  ASSERT_TRUE(handle);
  auto active = displays.activeDisplays();
  const DisplayInfo* display = findDisplay(active, handle->displayID());
  ASSERT_TRUE(display);
  ASSERT_EQ(display->rootBounds.width, 1920);
  ASSERT_EQ(display->rootBounds.height, 1080);
  const auto x = static_cast<std::int16_t>(display->rootBounds.x);
  const auto y = static_cast<std::int16_t>(display->rootBounds.y);
  test::PaintedWindow window(server.display(), x, y, 1920, 1080, pattern());
  // On the third bar, where a drawn pointer would change the thumbnail's pixel (120, 60).
  window.warpPointer(static_cast<std::int16_t>(x + 480 + 2), static_cast<std::int16_t>(y + 240 + 2));

  auto grabber = x11::XShmScreenGrabber::open(server.display());
  ASSERT_TRUE(grabber) << grabber.error().message;
  X11ScreenCaptureAccess access;
  ScreenSnapshots snapshots(environment.env(), displays, std::move(*grabber), access);
  std::atomic<bool> done = false;
  spawnDetached(actor.executor(), refreshAndMark(snapshots, {display->id}, done), "refresh");
  ASSERT_TRUE(actor.runUntil([&] { return done.load(); }));
  actor.runUntilIdle();

  ASSERT_EQ(snapshots.images().count(display->id), 1u);
  const media::BgraImage& thumbnail = *snapshots.images().at(display->id);
  ASSERT_TRUE(media::writePng(test::testOutputFolder() / "thumbnail.png", thumbnail.view()));
  EXPECT_EQ(thumbnail.width(), 480);
  EXPECT_EQ(thumbnail.height(), 270);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(thumbnail.pixel(i * 60 + 30, 67), 0xFF000000 | kTop[i]) << "top bar " << i;
    EXPECT_EQ(thumbnail.pixel(i * 60, 0), 0xFF000000 | kTop[i]) << "top bar " << i << " left edge";
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(thumbnail.pixel(i * 120 + 60, 200), 0xFF000000 | kBottom[i]) << "bottom " << i;
  EXPECT_EQ(thumbnail.pixel(120, 60), 0xFF000000 | kTop[2]);
  EXPECT_EQ(thumbnail.pixel(479, 269), 0xFF000000 | kBottom[3]);
}

}  // namespace
}  // namespace jx
