// Arranged screens on the private Xorg: a live virtual display named by its configuration, and a mirrored
// pair that may not move.

#include <gtest/gtest.h>

#include "displays/ArrangedScreen.h"
#include "displays/VirtualDisplayManager.h"
#include "platform/x11/RandrDisplays.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// The shared pointer is taken by value so that the coroutine keeps the manager alive across its
// suspension. The flag is a reference, so it must outlive the coroutine.
Task<void> tearDown(std::shared_ptr<VirtualDisplayManager> manager, bool& done) {
  co_await manager->tearDownAllDisplays();
  done = true;
}

TEST(ArrangedScreenXorgTest, AMirroredPairMayNotMoveAndAVirtualDisplayShowsItsConfiguration) {
  // The server is shared with other tests, so outputs changed here have to be put back at the end.
  test::XorgServer& server = test::XorgServer::shared();
  test::TestEnvironment environment;
  HeadlessMainActor& actor = environment.mainActor();
  x11::RandrDisplays displays{actor, server.display()};
  JXVirtualDisplayBridge bridge{actor, displays};
  auto manager = VirtualDisplayManager::create(environment.env(), bridge, displays);
  // The server answers in real time, the manager's pauses pass in virtual time.
  auto runUntil = [&](auto done) {
    // Each step waits up to 10 ms for the server and moves the manager's clock by 100 ms, so 150
    // steps allow about 1.5 s of real and 15 s of virtual time.
    for (int step = 0; step < 150 && !done(); ++step) {
      actor.runUntil(done, 10ms);
      environment.clock().advance(100ms);
    }
    return done();
  };

  manager->addCustomSize(1280, 720, false);
  // An error also ends the wait, so the next check reports it instead of a bare timeout.
  ASSERT_TRUE(runUntil([&] { return !manager->configurations().empty() || manager->lastError.get().has_value(); }));
  ASSERT_EQ(manager->lastError.get(), std::nullopt);
  const auto live = manager->displays().at(0);
  // The mode must be attached to the output before the next command can select it. Same size and
  // same position then make DUMMY3 a mirror of DUMMY0.
  server.xrandr("--addmode DUMMY3 2048x1536");
  server.xrandr("--output DUMMY3 --mode 2048x1536 --same-as DUMMY0");

  auto screens = ArrangedScreen::currentArrangement(*manager);
  ASSERT_EQ(screens.size(), 3u);
  std::map<std::string, ArrangedScreen> byOutput;
  // An arranged screen carries no output name, so the two lists are joined by display id.
  for (const auto& display : displays.activeDisplays())
    for (const auto& screen : screens)
      if (screen.id == display.id) byOutput[display.outputName] = screen;
  ASSERT_EQ(byOutput.size(), 3u);
  EXPECT_FALSE(byOutput["DUMMY0"].canMove);
  EXPECT_FALSE(byOutput["DUMMY3"].canMove);
  EXPECT_TRUE(byOutput["DUMMY0"].isMain);
  EXPECT_EQ(byOutput["DUMMY0"].frame, (ArrangedScreen::Frame{0, 0, 2048, 1536}));
  EXPECT_EQ(byOutput["DUMMY3"].frame, byOutput["DUMMY0"].frame);
  // The virtual display's output comes between DUMMY0 and DUMMY3, hence index 1. It stands at x =
  // 2048, flush with the right edge of the main screen.
  const ArrangedScreen& side = screens[1];
  EXPECT_EQ(side.id, live.handle->displayID());
  EXPECT_TRUE(side.canMove);
  EXPECT_EQ(side.name, live.configuration.name);
  EXPECT_EQ(side.configurationID, live.configuration.id);
  EXPECT_EQ(side.frame, (ArrangedScreen::Frame{2048, 0, 1280, 720}));

  // Undoes the mirror for later users of the server, before the manager removes its own display.
  server.xrandr("--output DUMMY3 --off");
  bool done = false;
  spawnDetached(actor.executor(), tearDown(manager, done), "tear down");
  ASSERT_TRUE(runUntil([&] { return done; }));
  // Drains what the teardown left queued while the manager, the bridge and the displays still
  // exist.
  actor.runUntilIdle();
}

}  // namespace
}  // namespace jx
