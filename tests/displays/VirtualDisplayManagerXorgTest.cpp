// The virtual display manager on the RandR layer against the private Xorg of the dummy driver, in real time:
// a preset display placed, moved, torn down and restored where it stood; the main-display guard against
// another client; a standard 4K display at its exact width.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/Json.h"
#include "displays/VirtualDisplayManager.h"
#include "platform/x11/RandrDisplays.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Position = VirtualDisplayConfiguration::Position;

const DisplayPreset& standardPreset(const std::string& name) {
  const auto& list = DisplayPreset::standard();
  return *std::find_if(list.begin(), list.end(), [&](const DisplayPreset& preset) { return preset.name == name; });
}

class VirtualDisplayManagerXorgTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  HeadlessMainActor actor;
  SystemClock clock;
  test::DeterministicRandom random;
  SettingsStore settings;
  test::TempFolder folder;
  DataFolder dataFolder{folder.path() / "data"};
  ThreadPool pool{1};
  Environment env{actor, pool, clock, random, settings, dataFolder, true, "127.0.0.1"};
  x11::RandrDisplays displays{actor, server.display()};
  JXVirtualDisplayBridge bridge{actor, displays};
  DisplayArrangement arrangement{displays};
  const DisplayId screen = arrangement.mainDisplayID();
  const DisplayRect screenBounds = arrangement.bounds(screen);

  // Whatever finished tasks left queued must run before the main actor goes.
  void TearDown() override { actor.runUntilIdle(); }

  std::shared_ptr<VirtualDisplayManager> makeManager() { return VirtualDisplayManager::create(env, bridge, displays); }
  void run(Task<void> task) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        actor.executor(),
        [](Task<void> inner, std::shared_ptr<bool> flag) -> Task<void> {
          co_await std::move(inner);
          *flag = true;
        }(std::move(task), done),
        asio::detached);
    ASSERT_TRUE(actor.runUntil([&] { return *done; }, 15s));
  }
  // Waits for the first live display of a command to be up and saved.
  VirtualDisplayManager::ActiveDisplay waitForDisplay(VirtualDisplayManager& manager) {
    EXPECT_TRUE(actor.runUntil([&] { return !manager.configurations().empty() || manager.lastError.get(); }, 15s));
    EXPECT_EQ(manager.lastError.get(), std::nullopt);
    EXPECT_EQ(manager.displays().size(), 1u);
    return manager.displays().empty() ? VirtualDisplayManager::ActiveDisplay{} : manager.displays()[0];
  }
  std::string outputNameOf(DisplayId display) {
    auto info = arrangement.display(display);
    return info ? info->outputName : std::string();
  }
};

TEST_F(VirtualDisplayManagerXorgTest, APresetDisplayComesBackWhereItWasLastMoved) {
  std::string before = server.outline();
  auto manager = makeManager();
  manager->addPreset(standardPreset("720p"));
  auto live = waitForDisplay(*manager);
  ASSERT_TRUE(live.handle);
  DisplayId display = live.handle->displayID();
  // Right of the screen, level with its top.
  EXPECT_EQ(arrangement.bounds(display), (DisplayRect{screenBounds.maxX(), 0, 1280, 720}));

  // The user drags it down the screen's right edge: moved and saved at once.
  manager->move(display, live.configuration.name, {static_cast<double>(screenBounds.maxX()), 400});
  EXPECT_EQ(arrangement.bounds(display).origin(), (DisplayPoint{screenBounds.maxX(), 400}));
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{screenBounds.maxX(), 400}));

  // Another client moves it further; tearing down at quit records that place in "displays.json".
  auto moved = server.run(fmt::format("xrandr --output {} --pos {}x600", outputNameOf(display), screenBounds.maxX()));
  ASSERT_EQ(moved.exitCode, 0) << moved.output;
  run(manager->tearDownAllDisplays());
  EXPECT_TRUE(manager->displays().empty());
  EXPECT_EQ(server.outline(), before);
  auto file = dataFolder.readJson(DisplayStore::kFileName);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((**file)[0]["lastPosition"],
            json::parse(fmt::format(R"({{"x": {}, "y": 600}})", screenBounds.maxX())).value());
  manager.reset();

  // The next launch restores it there.
  auto next = makeManager();
  ASSERT_EQ(next->configurations().size(), 1u);
  run(next->restoreSavedDisplays());
  ASSERT_EQ(next->displays().size(), 1u);
  EXPECT_EQ(next->lastError.get(), std::nullopt);
  EXPECT_EQ(arrangement.bounds(next->displays()[0].handle->displayID()),
            (DisplayRect{screenBounds.maxX(), 600, 1280, 720}));
  run(next->tearDownAllDisplays());
  EXPECT_EQ(server.outline(), before);
}

TEST_F(VirtualDisplayManagerXorgTest, TheScreenIsMainAgainWithinASecondAfterAnotherClientChoseAVirtualDisplay) {
  auto manager = makeManager();
  manager->addPreset(standardPreset("720p"));
  auto live = waitForDisplay(*manager);
  ASSERT_TRUE(live.handle);
  DisplayId display = live.handle->displayID();

  auto made = server.run("xrandr --output " + outputNameOf(display) + " --primary");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(arrangement.mainDisplayID(), display);
  EXPECT_TRUE(actor.runUntil(
      [&] {
        return arrangement.mainDisplayID() == screen &&
               arrangement.bounds(display).origin() == DisplayPoint{screenBounds.maxX(), 0};
      },
      1s));
  EXPECT_NE(server.xrandr("--listmonitors").find("+*DUMMY0"), std::string::npos);
  EXPECT_EQ(manager->lastError.get(), std::nullopt);
  run(manager->tearDownAllDisplays());
}

TEST_F(VirtualDisplayManagerXorgTest, AStandard4KDisplayEndsAtItsExactWidth) {
  auto manager = makeManager();
  manager->addPreset(standardPreset("4K"));
  auto live = waitForDisplay(*manager);
  ASSERT_TRUE(live.handle);
  auto info = arrangement.display(live.handle->displayID());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bounds, (DisplayRect{screenBounds.maxX(), 0, 3840, 2160}));
  EXPECT_DOUBLE_EQ(info->mode.refreshRate, 60);
  run(manager->tearDownAllDisplays());
}

}  // namespace
}  // namespace jx
