// The screen directory on the fake display layer: which displays are screens, their order, names, rates
// and identities, and when observers hear of a change.

#include <gtest/gtest.h>

#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "fakes/EdidBytes.h"
#include "fakes/FakeDisplays.h"

namespace jx {
namespace {

class ScreenDirectoryTest : public ::testing::Test {
 protected:
  HeadlessMainActor actor;
  test::FakeDisplays displays{actor};

  DisplayId builtin() { return displays.activeDisplays().front().id; }
  DisplayId addMonitor(const std::string& output, DisplayRect bounds, DisplayIdentity identity,
                       std::string_view name = {}, double rate = 60) {
    return displays.addScreen(output, bounds, rate, identity, test::edidBlock(identity, name));
  }
  DisplayId findDisplayNamed(const std::string& outputName) {
    for (const auto& display : displays.activeDisplays())
      if (display.outputName == outputName) return display.id;
    ADD_FAILURE() << outputName << " is not active";
    return 0;
  }
  static std::vector<DisplayId> idsOf(const std::vector<ScreenDirectory::Screen>& screens) {
    std::vector<DisplayId> ids;
    for (const auto& screen : screens) ids.push_back(screen.displayID);
    return ids;
  }
};

TEST_F(ScreenDirectoryTest, ListsPhysicalScreensMainFirstWithoutVirtualDisplaysOrMirrors) {
  DisplayId monitor = addMonitor("HDMI-1", {1920, 0, 2560, 1440}, {0x10AC, 0xA0C4, 77}, "DELL U2720Q", 59.951);
  DisplayId mirror = addMonitor("HDMI-2", {0, 0, 1920, 1080}, {0x10AC, 0xA0C5, 78});
  // Another process's virtual display carries the system's vendor number but no flag of this layer.
  displays.addScreen("DP-1", {4480, 0, 800, 600}, 60, {kVirtualDisplayVendorID, 1, 2});
  auto ours = displays.createVirtualOutput({"Side", 0, 0, 300, 200, {kVirtualDisplayVendorID, 5, 6}}, [] {});
  ASSERT_TRUE(ours);
  ASSERT_TRUE((*ours)->applyModes({{1280, 720, 60}}, false));
  actor.runUntilIdle();

  ScreenDirectory directory(displays);
  EXPECT_EQ(idsOf(directory.screens()), (std::vector<DisplayId>{builtin(), monitor}));
  const auto& external = directory.screens()[1];
  EXPECT_EQ(external.name, "DELL U2720Q");
  EXPECT_EQ(external.width, 2560);
  EXPECT_EQ(external.height, 1440);
  EXPECT_DOUBLE_EQ(external.refreshRate, 59.951);
  EXPECT_FALSE(external.hiDPI);
  EXPECT_FALSE(external.isMain);
  EXPECT_TRUE(directory.screens()[0].isMain);
  EXPECT_EQ(directory.screens()[0].name, "Display 1");
  EXPECT_FALSE(directory.screenWithID(screenIdentity(*findDisplay(displays.activeDisplays(), mirror))));

  // The main display moves to another output: it comes first although it is later in output order.
  displays.setPrimaryFromOutside(monitor);
  actor.runUntilIdle();
  EXPECT_EQ(idsOf(directory.screens()), (std::vector<DisplayId>{monitor, builtin()}));
  EXPECT_TRUE(directory.screens()[0].isMain);
}

TEST_F(ScreenDirectoryTest, RefreshRateFallsBackTo60) {
  displays.addScreen("VGA-1", {1920, 0, 1024, 768}, 0);
  ScreenDirectory directory(displays);
  ASSERT_EQ(directory.screens().size(), 2u);
  EXPECT_DOUBLE_EQ(directory.screens()[1].refreshRate, 60);
}

// A screen is called what a person knows it by: the monitor's name, else the connector it is plugged into,
// else its place in the list, never its RandR output number.
TEST_F(ScreenDirectoryTest, ScreensGoByTheMonitorsNameElseTheConnectorElseTheirPlace) {
  addMonitor("HDMI-1", {1920, 0, 2560, 1440}, {0x10AC, 0xA0C4, 77}, "DELL U2720Q");
  displays.addScreen("VGA-1", {4480, 0, 1024, 768});
  // A driver's virtual output, which no monitor is plugged into.
  displays.addScreen("VIRTUAL1", {5504, 0, 1024, 768});
  ScreenDirectory directory(displays);
  auto names = [&] {
    std::vector<std::string> listed;
    for (const auto& screen : directory.screens()) listed.push_back(screen.name);
    return listed;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Display 1", "DELL U2720Q", "VGA-1", "Display 4"}));

  // The places follow the main display.
  displays.setPrimaryFromOutside(findDisplayNamed("VGA-1"));
  actor.runUntilIdle();
  EXPECT_EQ(names(), (std::vector<std::string>{"VGA-1", "Display 2", "DELL U2720Q", "Display 4"}));
}

TEST_F(ScreenDirectoryTest, IdentityFollowsTheMonitorNotTheOutput) {
  const DisplayIdentity serialed{0x10AC, 0xA0C4, 0x31354C4C};
  const DisplayIdentity unserialed{0x10AC, 0xA0C4, 0};
  auto idOn = [&](const std::string& output, std::vector<std::uint8_t> edid) {
    DisplayInfo display;
    display.outputName = output;
    display.edid = std::move(edid);
    return screenIdentity(display);
  };
  // A serial number identifies the monitor on whatever output it is plugged into.
  EXPECT_EQ(idOn("HDMI-1", test::edidBlock(serialed)), idOn("DP-2", test::edidBlock(serialed, "Renamed")));
  // Two monitors of one model without serial numbers differ by their outputs.
  EXPECT_NE(idOn("HDMI-1", test::edidBlock(unserialed)), idOn("DP-2", test::edidBlock(unserialed)));
  EXPECT_EQ(idOn("HDMI-1", test::edidBlock(unserialed)), idOn("HDMI-1", test::edidBlock(unserialed)));
  // Without an EDID the output name is all there is.
  EXPECT_EQ(idOn("DUMMY0", {}), idOn("DUMMY0", {}));
  EXPECT_NE(idOn("DUMMY0", {}), idOn("DUMMY1", {}));
  EXPECT_NE(idOn("HDMI-1", {}), idOn("HDMI-1", test::edidBlock(unserialed)));
  EXPECT_EQ(idOn("X", test::edidBlock(serialed)).string()[14], '5');  // a version 5 UUID

  // Unplugged and plugged in again (another display number), the screen keeps its identity.
  DisplayId first = addMonitor("HDMI-1", {1920, 0, 1280, 1024}, serialed);
  ScreenDirectory directory(displays);
  Uuid id = directory.screens().at(1).id;
  displays.switchOffFromOutside(first);
  actor.runUntilIdle();
  EXPECT_FALSE(directory.screenWithID(id));
  DisplayId again = addMonitor("HDMI-1", {1920, 0, 1280, 1024}, serialed);
  actor.runUntilIdle();
  ASSERT_NE(again, first);
  auto back = directory.screenWithID(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->displayID, again);
}

TEST_F(ScreenDirectoryTest, ObserversHearOnlyOfRealChanges) {
  ScreenDirectory directory(displays);
  int notified = 0;
  auto subscription = directory.observeScreens([&] { ++notified; });
  // The same primary again: a change event that changes nothing.
  displays.setPrimaryFromOutside(builtin());
  actor.runUntilIdle();
  directory.refresh();
  EXPECT_EQ(notified, 0);

  addMonitor("HDMI-1", {1920, 0, 1280, 1024}, {1, 2, 3});
  actor.runUntilIdle();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(directory.screens().size(), 2u);
}

TEST_F(ScreenDirectoryTest, ServerThatStopsAnsweringEmptiesTheList) {
  ScreenDirectory directory(displays);
  ASSERT_EQ(directory.screens().size(), 1u);
  displays.setServerAnswers(false);
  directory.refresh();
  EXPECT_TRUE(directory.screens().empty());
}

}  // namespace
}  // namespace jx
