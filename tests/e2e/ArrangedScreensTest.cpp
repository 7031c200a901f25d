// The tray icon and the application's windows when the arrangement moves the main screen, on the private Xorg
// with a tray host (trayer), without and with a window manager (openbox): a display dragged on the map to the left
// of the main one, then above it, and the application started again with that arrangement saved. X keeps windows
// at root-window coordinates, whose origin is the arrangement's top-left corner, so each of these moves the main
// screen. The icon stays in its tray's slot and a click on it pops the menu up. Without a window manager the main
// window moves with its screen and a new preview opens over it; with one, the manager places them and the main
// window stays on a screen. Each state is written as a picture of the screen.

#include <gtest/gtest.h>

#include <signal.h>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/DesktopPrograms.h"
#include "support/ShownWindows.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kArrangedDisplayID = "0D9E8F7A-6B5C-4D3E-9F2A-1B0C9D8E7F6A";

struct DesktopKind {
  std::string name;
  bool windowManager = false;
  friend void PrintTo(const DesktopKind& desktop, std::ostream* out) { *out << desktop.name; }
};

class ArrangedScreens : public ::testing::TestWithParam<DesktopKind> {};

std::optional<test::ShownWindow> arrangedMainWindow(const test::XorgServer& xorg) {
  return test::shownWindow(xorg, "Virtual Displays.*", 1000);
}

// Whether the frame's top-left corner, where its title starts, and its centre lie on screens: a person sees it and
// can take it by its title.
bool onAScreen(const DisplayRect& frame, const std::map<std::string, DisplayRect>& screens) {
  const auto covered = [&](std::int64_t x, std::int64_t y) {
    return std::any_of(screens.begin(), screens.end(), [&](const auto& screen) {
      const auto& s = screen.second;
      return x >= s.x && x < s.maxX() && y >= s.y && y < s.maxY();
    });
  };
  return covered(frame.x, frame.y) && covered(test::centreX(frame), test::centreY(frame));
}

// Drags the virtual display's tile on the map by dx, dy; where the main screen then is, once it moved.
std::optional<DisplayRect> dragTile(const test::XorgServer& xorg, std::int64_t dx, std::int64_t dy) {
  const auto main = arrangedMainWindow(xorg);
  if (!main) return std::nullopt;
  const auto& frame = main->frame;
  // Under the card's title (whose symbol is in the accent too), above the display cards.
  const auto tile =
      test::boxOf(test::grab(xorg, frame), {frame.x + 230, frame.y + 195, frame.width - 240, 200}, test::isAccentTile);
  if (!tile) return std::nullopt;
  const auto before = test::outputsOn(xorg).at("DUMMY0");
  test::drag(xorg, test::centreX(*tile), test::centreY(*tile), dx, dy);
  std::optional<DisplayRect> after;
  test::eventually([&] {
    const auto outputs = test::outputsOn(xorg);
    if (outputs.contains("DUMMY0")) after = outputs.at("DUMMY0");
    return after && after->origin() != before.origin();
  });
  if (!after || after->origin() == before.origin()) return std::nullopt;
  return after;
}

// A click on the tray icon pops the menu up, and the icon is in its tray's slot. The click is a round trip through
// the application, which has by then taken in the screens' change that came before it: a move of the icon would
// have been made.
void expectTheIconInItsSlot(const test::XorgServer& xorg, const std::string& state) {
  const auto menu = test::menuFromTrayIcon(xorg);
  ASSERT_TRUE(menu) << state << ": no menu from the tray icon\n" << xorg.run("xwininfo -root -tree").output;
  EXPECT_TRUE(test::settledOnScreen(xorg, menu->frame)) << "the menu was never drawn";
  test::grabScreen(xorg, state + "-menu");
  xorg.run("xdotool key Escape");
  EXPECT_TRUE(test::pollWindows([&] { return !test::poppedMenu(xorg); }, 10s));
  const auto panel = test::trayPanel(xorg);
  const auto icon = test::trayIcon(xorg);
  ASSERT_TRUE(panel && icon) << xorg.run("xwininfo -root -tree").output;
  EXPECT_TRUE(test::within(icon->frame, *panel)) << state << ": the icon at " << icon->frame.x << "," << icon->frame.y
                                                 << ", its tray at " << panel->x << "," << panel->y;
  test::grabScreen(xorg, state);
  test::grab(xorg, {panel->x, panel->y, 160, 64}, state + "-tray");
}

// Without a window manager the main window moved with its screen, wholly on it; with one it is on a screen (the
// manager leaves it where it was as long as part of it shows).
void expectTheMainWindowOnAScreen(const test::XorgServer& xorg, const DisplayRect& mainScreen, bool windowManager,
                                  const std::string& state) {
  std::optional<test::ShownWindow> main;
  EXPECT_TRUE(test::eventually([&] {
    main = arrangedMainWindow(xorg);
    if (!main) return false;
    return windowManager ? onAScreen(main->frame, test::outputsOn(xorg)) : test::within(main->frame, mainScreen);
  })) << state
      << "\n"
      << xorg.run("xwininfo -root -tree").output << xorg.run("xrandr").output;
}

// A new preview opens on the main window's screen, over the main window, not at the root window's corner, which
// the virtual display covers now.
void expectAPreviewOverTheMainWindow(const test::XorgServer& xorg, const DisplayRect& mainScreen) {
  const auto display = test::virtualOutputs(xorg);
  ASSERT_EQ(display.size(), 1u);
  auto painted = test::paint(xorg, display.begin()->second, 0xff0000);
  std::optional<DisplayRect> thumbnail;
  std::optional<test::ShownWindow> main;
  ASSERT_TRUE(test::eventually([&] {
    main = arrangedMainWindow(xorg);
    if (!main) return false;
    const auto& frame = main->frame;
    const DisplayRect cards{frame.x + 230, frame.y + 60, frame.width - 240, frame.height - 70};
    thumbnail = test::boxOf(test::grab(xorg, frame), cards, test::isPaintedRed);
    return thumbnail && thumbnail->width > 100;
  })) << "no red thumbnail";
  test::click(xorg, test::centreX(*thumbnail), test::centreY(*thumbnail), 1, 2);
  std::optional<test::ShownWindow> preview;
  ASSERT_TRUE(test::eventually([&] { return (preview = test::shownWindow(xorg, "Panel.*")).has_value(); }))
      << xorg.run("xwininfo -root -tree").output;
  test::settledOnScreen(xorg, preview->frame);
  test::grabScreen(xorg, "preview-after-left-and-above");
  EXPECT_TRUE(test::within(preview->frame, mainScreen))
      << "the preview at " << preview->frame.x << "," << preview->frame.y << ", the main screen at " << mainScreen.x
      << "," << mainScreen.y;
  EXPECT_LT(std::abs(test::centreX(preview->frame) - test::centreX(main->frame)) +
                std::abs(test::centreY(preview->frame) - test::centreY(main->frame)),
            8)
      << "the preview is not over the main window";
  xorg.run("xdotool windowfocus --sync " + preview->id + " key ctrl+w");
  EXPECT_TRUE(test::eventually([&] { return !test::shownWindow(xorg, "Panel.*"); }));
}

// Starts the application, whose window opens on the Virtual Displays page; returns once its saved display is on and
// the page is drawn.
void startOnTheMap(test::AppProcess& app, const test::XorgServer& xorg) {
  app.start({.arguments = {},
             .display = xorg.display(),
             .environment = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"JX_LOG_LEVEL", "debug"}}});
  ASSERT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).size() == 1; }, 20s)) << app.log();
  ASSERT_TRUE(test::eventually([&] { return arrangedMainWindow(xorg).has_value(); }, 20s)) << app.log();
  ASSERT_TRUE(test::pagesDrawn(xorg, arrangedMainWindow(xorg)->frame)) << app.log();
}

TEST_P(ArrangedScreens, TheTrayIconStaysInItsSlotAfterADisplayGoesLeftOfAndAboveTheMainOneAndAfterARestart) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  const bool windowManager = GetParam().windowManager;
  std::unique_ptr<test::DesktopProgram> manager;
  if (windowManager) {
    manager = test::startWindowManager(xorg);
    ASSERT_TRUE(manager);
  }
  // At the root window's top-left corner, which a display left of or above the main one covers: the pointer reaches
  // the tray in every arrangement here.
  const auto tray = test::startTrayHost(xorg, "left");
  ASSERT_TRUE(tray);
  test::AppProcess app;
  test::saveDisplay(app, "Panel", 1024, 768, *Uuid::parse(std::string(kArrangedDisplayID)));
  test::openOnTheDisplaysPage(app);
  ASSERT_NO_FATAL_FAILURE(startOnTheMap(app, xorg));
  expectTheIconInItsSlot(xorg, "at-start");

  // Left of the main screen: the main screen moves right in root coordinates.
  auto mainScreen = dragTile(xorg, -480, 0);
  ASSERT_TRUE(mainScreen) << "the arrangement did not change\n" << xorg.run("xrandr").output << app.log();
  EXPECT_GT(mainScreen->x, 0);
  expectTheIconInItsSlot(xorg, "left");
  expectTheMainWindowOnAScreen(xorg, *mainScreen, windowManager, "left");

  // A little up, left of and above it: it moves down too.
  mainScreen = dragTile(xorg, 0, -40);
  ASSERT_TRUE(mainScreen) << "the arrangement did not change\n" << xorg.run("xrandr").output << app.log();
  EXPECT_GT(mainScreen->x, 0);
  EXPECT_GT(mainScreen->y, 0);
  expectTheIconInItsSlot(xorg, "left-and-above");
  expectTheMainWindowOnAScreen(xorg, *mainScreen, windowManager, "left-and-above");
  if (!windowManager) expectAPreviewOverTheMainWindow(xorg, *mainScreen);
  ASSERT_EQ(app.stop(SIGTERM), 0) << app.log();
  ASSERT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).empty(); }));

  // Started again: it brings the display back where it was, which moves the main screen as far again.
  ASSERT_NO_FATAL_FAILURE(startOnTheMap(app, xorg));
  const auto arranged = *mainScreen;
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto outputs = test::outputsOn(xorg);
        return outputs.contains("DUMMY0") && outputs.at("DUMMY0") == arranged;
      },
      20s))
      << xorg.run("xrandr").output << app.log();
  expectTheIconInItsSlot(xorg, "restarted");
  expectTheMainWindowOnAScreen(xorg, arranged, windowManager, "restarted");
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

INSTANTIATE_TEST_SUITE_P(Desktops, ArrangedScreens,
                         ::testing::Values(DesktopKind{"WithoutAWindowManager", false},
                                           DesktopKind{"UnderOpenbox", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace jx
