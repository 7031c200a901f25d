// The remote control's display lookup on the fake display layer: virtual displays and screens by their
// identifiers, in root-window pixels.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "displays/DisplayPreset.h"
#include "fakes/FakeDisplays.h"
#include "remote/DisplayBounds.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// The fake layer keeps whole pixels while the lookup answers in doubles, so expected values pass
// through here before they are compared.
EventRect rectOf(const DisplayRect& rect) {
  return {static_cast<double>(rect.x), static_cast<double>(rect.y), static_cast<double>(rect.width),
          static_cast<double>(rect.height)};
}

// Each test starts with one virtual display already standing. The displays are taken down
// asynchronously, so TearDown has to drive the fake clock until that work is finished, before the
// members go.
class DisplayBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = VirtualDisplayManager::create(environment.env(), bridge, displays);
    manager->addPreset(DisplayPreset::standard().front());
    environment.mainActor().runUntilIdle();
    environment.clock().advance(5s);
    // The tests take displays().front() without checking, so an empty list has to stop them here.
    ASSERT_EQ(manager->displays().size(), 1u);
  }
  void TearDown() override {
    if (!manager) return;
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        environment.mainActor().executor(),
        [](Task<void> inner, std::shared_ptr<bool> flag) -> Task<void> {
          // The task and the flag are parameters, not captures: parameters live in the coroutine's
          // frame, while captures would die with the temporary lambda before the coroutine
          // resumes.
          co_await std::move(inner);
          *flag = true;
        }(manager->tearDownAllDisplays(), done),
        asio::detached);
    environment.mainActor().runUntilIdle();
    // At most 300 steps of 100 ms, which is 30 s of fake time; the loop ends early once the flag
    // is set.
    for (int step = 0; step < 300 && !*done; ++step) environment.clock().advance(100ms);
    manager.reset();
  }
  DisplayRect rootBoundsOf(DisplayId id) {
    auto active = displays.activeDisplays();
    // The result is used unchecked, so the id must belong to an active display.
    return findDisplay(active, id)->rootBounds;
  }

  // The main actor is handed to the members below, so the environment is declared first and
  // destroyed last.
  test::TestEnvironment environment;
  test::FakeDisplays displays{environment.mainActor()};
  JXVirtualDisplayBridge bridge{environment.mainActor(), displays};
  std::shared_ptr<VirtualDisplayManager> manager;
};

TEST_F(DisplayBoundsTest, VirtualDisplaysAndScreensAreFoundByTheirIdentifiers) {
  DisplayId monitor = displays.addScreen("HDMI-1", {5000, 100, 2560, 1440}, 60, {0x10AC, 0xA0C4, 77});
  ScreenDirectory screens(displays);
  screens.refresh();
  auto screen = std::find_if(screens.screens().begin(), screens.screens().end(),
                             [&](const auto& s) { return s.displayID == monitor; });
  ASSERT_NE(screen, screens.screens().end());
  const auto& virtualDisplay = manager->displays().front();

  auto bounds = displayBounds(*manager, &screens, displays);
  // The lookup takes the virtual display's own identifier, while the expected rectangle is found
  // through the display id in its handle.
  EXPECT_EQ(bounds(virtualDisplay.id()), rectOf(rootBoundsOf(virtualDisplay.handle->displayID())));
  EXPECT_EQ(bounds(screen->id), (EventRect{5000, 100, 2560, 1440}));
  EXPECT_EQ(bounds(*Uuid::parse("33333333-3333-4333-8333-333333333333")), std::nullopt);

  // Without a directory, screens are not shared.
  auto virtualOnly = displayBounds(*manager, nullptr, displays);
  EXPECT_EQ(virtualOnly(screen->id), std::nullopt);
  EXPECT_TRUE(virtualOnly(virtualDisplay.id()));

  // A screen switched off has no bounds any more.
  displays.switchOffFromOutside(monitor);
  // The directory was not refreshed and the lookup is the one made earlier, so it has to ask the
  // display layer at each call.
  EXPECT_EQ(bounds(screen->id), std::nullopt);
}

}  // namespace
}  // namespace jx
