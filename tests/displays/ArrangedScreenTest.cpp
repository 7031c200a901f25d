// Arranged screens on the fake display layer with a real manager: order, frames, names, the live virtual
// display's configuration and which screens may move.

#include <gtest/gtest.h>

#include <unordered_set>

#include "displays/ArrangedScreen.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "fakes/EdidBytes.h"
#include "fakes/FakeDisplays.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

class ArrangedScreenTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  test::FakeDisplays displays{environment.mainActor()};
  JXVirtualDisplayBridge bridge{environment.mainActor(), displays};
  std::shared_ptr<VirtualDisplayManager> manager = VirtualDisplayManager::create(environment.env(), bridge, displays);

  void TearDown() override {
    bool done = false;
    spawnDetached(environment.mainActor().executor(), tearDown(manager, done), "tear down");
    for (int i = 0; i < 100 && !done; ++i) environment.clock().advance(100ms);
    manager.reset();
    environment.mainActor().runUntilIdle();
  }
  static Task<void> tearDown(std::shared_ptr<VirtualDisplayManager> manager, bool& done) {
    co_await manager->tearDownAllDisplays();
    done = true;
  }
  // A live virtual display made the way the user makes one.
  const VirtualDisplayManager::ActiveDisplay& addVirtualDisplay() {
    manager->addCustomSize(1280, 720, false);
    for (int i = 0; i < 100 && manager->configurations().empty(); ++i) environment.clock().advance(100ms);
    EXPECT_EQ(manager->lastError.get(), std::nullopt);
    EXPECT_EQ(manager->displays().size(), 1u);
    return manager->displays().at(0);
  }
  static ArrangedScreen::Frame frameOf(const DisplayInfo& display) {
    return {static_cast<double>(display.bounds.x), static_cast<double>(display.bounds.y),
            static_cast<double>(display.bounds.width), static_cast<double>(display.bounds.height)};
  }
};

TEST_F(ArrangedScreenTest, ListsEveryOnlineDisplayWithItsNameFrameAndWhetherItMayMove) {
  const DisplayId builtin = displays.primary();
  const DisplayId monitor = displays.addScreen("HDMI-1", {1920, 0, 2560, 1440}, 60, {0x10AC, 0xA0C4, 7},
                                               test::edidBlock({0x10AC, 0xA0C4, 7}, "DELL U2720Q"));
  const DisplayId mirror = displays.addScreen("HDMI-2", {0, 0, 1920, 1080});
  const auto& live = addVirtualDisplay();
  const DisplayId virtualDisplay = live.handle->displayID();

  auto screens = ArrangedScreen::currentArrangement(*manager);
  auto active = displays.activeDisplays();
  ASSERT_EQ(screens.size(), 4u);
  // The online list's order is the outputs' order: DUMMY0, the spare DUMMY1 taken for the virtual display,
  // then the monitors.
  const ArrangedScreen& first = screens[0];
  EXPECT_EQ(first.id, builtin);
  EXPECT_EQ(first.frame, (ArrangedScreen::Frame{0, 0, 1920, 1080}));
  // The name the sharing page gives it too.
  EXPECT_EQ(first.name, "Display 1");
  ScreenDirectory directory(displays);
  ASSERT_TRUE(directory.screenWithID(screenIdentity(*findDisplay(active, builtin))));
  EXPECT_EQ(first.name, directory.screenWithID(screenIdentity(*findDisplay(active, builtin)))->name);
  EXPECT_TRUE(first.isMain);
  EXPECT_FALSE(first.hasOtherConfiguration());
  EXPECT_FALSE(first.canMove);  // mirrored by HDMI-2

  const ArrangedScreen& second = screens[1];
  EXPECT_EQ(second.id, virtualDisplay);
  EXPECT_EQ(second.frame, frameOf(*findDisplay(active, virtualDisplay)));
  EXPECT_EQ(second.name, live.configuration.name);
  EXPECT_EQ(second.configurationID, live.configuration.id);
  EXPECT_TRUE(second.hasOtherConfiguration());
  EXPECT_FALSE(second.isMain);
  EXPECT_TRUE(second.canMove);

  EXPECT_EQ(screens[2].id, monitor);
  EXPECT_EQ(screens[2].name, "DELL U2720Q");
  EXPECT_EQ(screens[2].frame, (ArrangedScreen::Frame{1920, 0, 2560, 1440}));
  EXPECT_TRUE(screens[2].canMove);
  EXPECT_EQ(screens[3].id, mirror);
  EXPECT_FALSE(screens[3].canMove);
  EXPECT_EQ(screens[3].name, "HDMI-2");  // its connector: it has no EDID

  // Values of the same screens are equal and hash alike; any field tells them apart.
  EXPECT_EQ(ArrangedScreen::currentArrangement(*manager), screens);
  std::unordered_set<ArrangedScreen> set(screens.begin(), screens.end());
  set.insert(screens.begin(), screens.end());
  EXPECT_EQ(set.size(), 4u);
  ArrangedScreen moved = screens[2];
  moved.frame.x += 0.5;
  EXPECT_NE(moved, screens[2]);
  EXPECT_FALSE(set.contains(moved));
}

TEST_F(ArrangedScreenTest, NoArrangementWhenTheServerDoesNotAnswer) {
  displays.setServerAnswers(false);
  EXPECT_TRUE(ArrangedScreen::currentArrangement(*manager).empty());
}

}  // namespace
}  // namespace jx
