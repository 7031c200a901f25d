// The screen directory on the RandR layer against the private Xorg: what is listed while virtual displays,
// mirrors and other monitors come and go, identities across off and on, and quiet refreshes.

#include <gtest/gtest.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "fakes/EdidBytes.h"
#include "platform/x11/RandrDisplays.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

class ScreenDirectoryXorgTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  HeadlessMainActor actor;
  x11::RandrDisplays displays{actor, server.display()};

  DisplayId idOf(const std::string& outputName) {
    for (const auto& display : displays.activeDisplays())
      if (display.outputName == outputName) return display.id;
    ADD_FAILURE() << outputName << " is not active";
    return 0;
  }
  // Runs `xrandr arguments` and waits until the layer has reported the change and every observer has run.
  void xrandrAndSettle(const std::string& arguments) {
    settleAfter([&] { server.xrandr(arguments); });
  }
  template <class Action>
  void settleAfter(Action action) {
    int changes = 0;
    auto subscription = displays.observeChanges([&] { ++changes; });
    action();
    ASSERT_TRUE(actor.runUntil([&] { return changes > 0; }, std::chrono::seconds(5)));
    actor.runUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  // Another client writes an EDID onto an output, as a monitor's driver would.
  void setEdid(DisplayId output, const std::vector<std::uint8_t>& edid) {
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(server.display().c_str(), nullptr),
                                                                     xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(c.get()), 0);
    auto* atom = xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, 4, "EDID"), nullptr);
    ASSERT_NE(atom, nullptr);
    auto check = xcb_randr_change_output_property_checked(c.get(), output, atom->atom, XCB_ATOM_INTEGER, 8,
                                                          XCB_PROP_MODE_REPLACE, edid.size(), edid.data());
    std::free(atom);
    EXPECT_EQ(xcb_request_check(c.get(), check), nullptr);
  }
  void switchOn(const std::string& output, const std::string& placement, const std::string& mode = "1280x1024") {
    server.xrandr("--addmode " + output + " " + mode);
    xrandrAndSettle("--output " + output + " --mode " + mode + " " + placement);
  }
  static std::vector<DisplayId> idsOf(const std::vector<ScreenDirectory::Screen>& screens) {
    std::vector<DisplayId> ids;
    for (const auto& screen : screens) ids.push_back(screen.displayID);
    return ids;
  }
};

TEST_F(ScreenDirectoryXorgTest, ListsPhysicalScreensOnlyAndTheMainDisplayFirst) {
  ScreenDirectory directory(displays);
  DisplayId dummy0 = idOf("DUMMY0");
  EXPECT_EQ(idsOf(directory.screens()), (std::vector<DisplayId>{dummy0}));
  // The dummy driver's output names no connector and has no EDID: the screen goes by its place.
  EXPECT_EQ(directory.screens()[0].name, "Display 1");

  JXVirtualDisplayBridge bridge(actor, displays);
  VirtualDisplayConfiguration configuration;
  configuration.name = "Side";
  configuration.width = 1280;
  configuration.height = 720;
  std::shared_ptr<JXDisplayHandle> handle;
  settleAfter([&] { handle = bridge.createDisplayWithDescriptor(*configuration.makeDescriptor()); });
  ASSERT_TRUE(handle);
  ASSERT_EQ(displays.activeDisplays().size(), 2u);
  EXPECT_EQ(idsOf(directory.screens()), (std::vector<DisplayId>{dummy0}));

  // A mirror of the main display is no screen of its own.
  switchOn("DUMMY3", "--same-as DUMMY0", "2048x1536");
  ASSERT_EQ(displays.activeDisplays().size(), 3u);
  EXPECT_EQ(idsOf(directory.screens()), (std::vector<DisplayId>{dummy0}));

  // A monitor with a name; once it is primary it comes first although DUMMY0 is first in output order.
  switchOn("DUMMY2", "--right-of DUMMY0");
  DisplayId dummy2 = idOf("DUMMY2");
  settleAfter([&] { setEdid(dummy2, test::edidBlock({0x10AC, 0xA0C4, 0x4C4C3135}, "DELL U2720Q")); });
  EXPECT_EQ(idsOf(directory.screens()), (std::vector<DisplayId>{dummy0, dummy2}));
  xrandrAndSettle("--output DUMMY2 --primary");
  ASSERT_EQ(directory.screens().size(), 2u);
  const auto& first = directory.screens()[0];
  EXPECT_EQ(first.displayID, dummy2);
  EXPECT_TRUE(first.isMain);
  EXPECT_EQ(first.name, "DELL U2720Q");
  EXPECT_EQ(first.width, 1280);
  EXPECT_EQ(first.height, 1024);
  EXPECT_GT(first.refreshRate, 0);
  // Now second after the new main display.
  EXPECT_EQ(directory.screens()[1].name, "Display 2");
  EXPECT_FALSE(directory.screens()[1].isMain);
}

TEST_F(ScreenDirectoryXorgTest, IdentitySurvivesSwitchingOffAndOn) {
  ScreenDirectory directory(displays);
  switchOn("DUMMY2", "--right-of DUMMY0");
  ASSERT_EQ(directory.screens().size(), 2u);
  Uuid plain = directory.screens()[1].id;
  xrandrAndSettle("--output DUMMY2 --off");
  EXPECT_EQ(directory.screens().size(), 1u);
  EXPECT_FALSE(directory.screenWithID(plain));
  // The dummy driver calls an output connected, so that --auto switches it on, only after a probe.
  server.xrandr("");
  xrandrAndSettle("--output DUMMY2 --auto --right-of DUMMY0");
  auto back = directory.screenWithID(plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->displayID, idOf("DUMMY2"));

  // With an EDID the identity is the monitor's, and it too stays.
  settleAfter([&] { setEdid(idOf("DUMMY2"), test::edidBlock({0x10AC, 0xA0C4, 0x4C4C3135}, "DELL U2720Q")); });
  Uuid monitor = directory.screens().at(1).id;
  EXPECT_NE(monitor, plain);
  xrandrAndSettle("--output DUMMY2 --off");
  server.xrandr("");
  xrandrAndSettle("--output DUMMY2 --auto --right-of DUMMY0");
  EXPECT_TRUE(directory.screenWithID(monitor));
}

TEST_F(ScreenDirectoryXorgTest, ChangeEventsThatChangeNothingVisibleStayQuiet) {
  ScreenDirectory directory(displays);
  int notified = 0;
  auto subscription = directory.observeScreens([&] { ++notified; });
  // A monitor's EDID appearing on an output that is off: a change event, but nothing visible changes.
  std::vector<std::uint8_t> edid = test::edidBlock({1, 2, 3}, "Unplugged");
  settleAfter([&] {
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root), nullptr);
    ASSERT_NE(resources, nullptr);
    xcb_randr_output_t last = xcb_randr_get_screen_resources_current_outputs(
        resources)[xcb_randr_get_screen_resources_current_outputs_length(resources) - 1];
    std::free(resources);
    xcb_disconnect(c);
    setEdid(last, edid);
  });
  EXPECT_EQ(notified, 0);

  switchOn("DUMMY4", "--left-of DUMMY0");
  EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace jx
