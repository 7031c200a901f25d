// The application's tray icon and menu as a user meets them on the private Xorg: without a tray host the
// window's menu bar carries the menu; a tray (trayer, an XEmbed system tray) started after the application
// gets the icon, and a left click on it pops the menu up; a tray that goes away hands the menu back to the window.
// Each state is written as a picture of the screen. Ctrl+Q in the window quits, with a tray or without.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/media/BgraImage.h"
#include "platform/x11/XShmScreenGrabber.h"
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

using test::poppedMenu;
using test::ShownWindow;
using test::viewableWindows;

void clickSynced(const test::XorgServer& xorg, std::int64_t x, std::int64_t y) {
  xorg.run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// The whole screen as a person at this X server sees it.
std::filesystem::path screenPicture(const test::XorgServer& xorg, const std::string& name) {
  const auto root = xorg.run("xwininfo -root").output;
  std::smatch width, height;
  EXPECT_TRUE(std::regex_search(root, width, std::regex(R"(Width: (\d+))")) &&
              std::regex_search(root, height, std::regex(R"(Height: (\d+))")));
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  EXPECT_TRUE(grabber);
  if (!grabber) return {};
  auto picture = (*grabber)->grab({0, 0, std::stoll(width[1]), std::stoll(height[1])});
  EXPECT_TRUE(picture);
  const auto file = test::testOutputFolder() / name;
  EXPECT_TRUE(picture && media::writePng(file, *picture)) << file;
  std::cout << "the screen: " << file.string() << "\n";
  return file;
}

// An XEmbed tray on the private Xorg, as a panel across the top; its process id.
int startTrayer(const test::XorgServer& xorg) {
  return std::stoi(test::runCommand("DISPLAY=" + xorg.display() +
                                    " trayer --edge top --align right --widthtype request --height 32 "
                                    "--SetDockType true --transparent false --tint 0xdddddd >/dev/null 2>&1 & echo $!")
                       .output);
}

void finishSetup(const test::AppProcess& app) {
  std::filesystem::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done"})";
}

TEST(TrayIcon, WithoutATrayTheMenuBarCarriesTheMenuAndALaterTrayGetsTheIconWhoseLeftClickPopsItUp) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ASSERT_EQ(test::runCommand("command -v trayer").exitCode, 0) << "trayer is missing: run scripts/install-deps";
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  finishSetup(app);
  app.start({.arguments = {}, .display = xorg.display(), .environment = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
  ASSERT_TRUE(app.waitFor("no system tray", 20s, true)) << app.log();
  std::vector<ShownWindow> windows;
  ASSERT_TRUE(test::pollWindows([&] { return !(windows = viewableWindows(xorg)).empty(); })) << app.log();

  // The main window: the largest of ours, once its pages are drawn.
  const auto mainWindow =
      *std::max_element(windows.begin(), windows.end(), [](const ShownWindow& a, const ShownWindow& b) {
        return a.frame.width * a.frame.height < b.frame.width * b.frame.height;
      });
  ASSERT_TRUE(test::pagesDrawn(xorg, mainWindow.frame)) << "the main window's pages were never drawn\n" << app.log();
  // The window's menu bar holds the menu: a click on it pops it up.
  const auto window = mainWindow.frame;
  clickSynced(xorg, window.x + 40, window.y + 10);
  std::optional<ShownWindow> barMenu;
  ASSERT_TRUE(test::pollWindows([&] { return (barMenu = poppedMenu(xorg)).has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  EXPECT_TRUE(test::settledOnScreen(xorg, barMenu->frame)) << "the menu was never drawn";
  screenPicture(xorg, "menu-bar-without-tray.png");
  xorg.run("xdotool key Escape");
  ASSERT_TRUE(test::pollWindows([&] { return !poppedMenu(xorg); }, 10s));

  // The close button minimises the window rather than hiding it: it stays mapped here, where no window
  // manager iconifies it, and the application keeps running.
  test::closeAsTheWindowManagerDoes(xorg, mainWindow.id);
  std::this_thread::sleep_for(1s);  // room for a hide or an end, which must not come, to show
  EXPECT_TRUE(app.running());
  EXPECT_NE(xorg.run("xwininfo -id " + mainWindow.id).output.find("IsViewable"), std::string::npos);

  // A tray comes up after the application: the icon moves there.
  const int trayer = startTrayer(xorg);
  ASSERT_TRUE(app.waitFor("a system tray came up", 15s, true)) << app.log();
  std::optional<ShownWindow> icon;
  ASSERT_TRUE(test::pollWindows([&] {
    for (const auto& shown : viewableWindows(xorg))
      if (shown.frame.width <= 64 && shown.frame.height <= 64) icon = shown;
    return icon.has_value();
  })) << xorg.run("xwininfo -root -tree").output;
  EXPECT_TRUE(test::settledOnScreen(xorg, icon->frame)) << "the tray icon was never drawn";
  screenPicture(xorg, "tray-started-after-the-application.png");

  // A left click on the icon pops the menu up. The tray may still be placing its panel when the icon first shows,
  // so the icon is looked up again before each click, and a click that came too early is made again, as a person
  // would.
  std::optional<ShownWindow> menu;
  for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
    if (attempt > 0) std::cout << "no menu after a click on the icon: clicked again\n";
    for (const auto& shown : viewableWindows(xorg))
      if (shown.id == icon->id) icon = shown;
    clickSynced(xorg, icon->frame.x + icon->frame.width / 2, icon->frame.y + icon->frame.height / 2);
    test::pollWindows([&] { return (menu = poppedMenu(xorg)).has_value(); }, 5s);
  }
  ASSERT_TRUE(menu.has_value()) << xorg.run("xwininfo -root -tree").output << app.log();
  EXPECT_TRUE(test::settledOnScreen(xorg, menu->frame)) << "the menu was never drawn";
  screenPicture(xorg, "tray-menu-left-click.png");
  xorg.run("xdotool key Escape");

  // With the tray there, the close button hides the window: the tray icon brings it back.
  test::closeAsTheWindowManagerDoes(xorg, mainWindow.id);
  EXPECT_TRUE(test::pollWindows([&] {
    return xorg.run("xwininfo -id " + mainWindow.id).output.find("IsViewable") == std::string::npos;
  })) << xorg.run("xwininfo -id " + mainWindow.id).output;
  EXPECT_TRUE(app.running());

  ::kill(trayer, SIGTERM);
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// The window's state as the window manager keeps it (ICCCM WM_STATE): "Normal", "Iconic", or empty without one.
std::string windowState(const test::XorgServer& xorg, const std::string& window) {
  std::smatch found;
  const auto property = xorg.run("xprop -id " + window + " WM_STATE").output;
  if (!std::regex_search(property, found, std::regex(R"(window state: (\w+))"))) return {};
  return found[1];
}

// The main window, shown or not: our window titled after the application, at least 800 wide. Looked up each time,
// as the toolkit may make its window anew.
std::optional<std::string> mainWindowId(const test::XorgServer& xorg) {
  std::istringstream ids(xorg.run("xdotool search --classname vellumar-redozo").output);
  for (std::string id; std::getline(ids, id);) {
    const auto info = xorg.run("xwininfo -id " + id).output;
    std::smatch width;
    if (info.find("Vellumar Redozo\"") != std::string::npos &&
        std::regex_search(info, width, std::regex(R"(Width: (\d+))")) && std::stoll(width[1]) >= 800)
      return id;
  }
  return std::nullopt;
}

std::size_t linesSaying(const test::AppProcess& app, const std::string& text) {
  const auto log = app.log();
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// With a window manager (openbox) and a tray, the tray goes away: the window, closed to the tray, comes back
// minimised, carries the menu in its menu bar (Quit last), and its close button minimises it. A tray that comes
// back takes the icon and the menu again, and closing the window hides it as before.
TEST(TrayIcon, WhenTheTrayGoesAwayTheWindowComesBackMinimisedWithTheMenuAndQuit) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  const auto manager = test::startWindowManager(xorg);
  ASSERT_TRUE(manager);
  auto tray = test::startTrayHost(xorg, "right");
  ASSERT_TRUE(tray);
  test::AppProcess app;
  finishSetup(app);
  app.start({.arguments = {}, .display = xorg.display(), .environment = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
  ASSERT_TRUE(test::pollWindows([&] { return test::trayIcon(xorg).has_value(); }, 20s))
      << "the tray icon never showed\n"
      << app.log();
  std::optional<ShownWindow> main;
  const auto shown = [&] { return (main = test::shownWindow(xorg, ".*Vellumar Redozo", 800)).has_value(); };
  ASSERT_TRUE(test::pollWindows(shown)) << app.log();
  ASSERT_TRUE(test::pagesDrawn(xorg, main->frame)) << "the main window's pages were never drawn\n" << app.log();
  const auto state = [&] {
    const auto window = mainWindowId(xorg);
    return window ? windowState(xorg, *window) : std::string("no window");
  };
  const auto minimised = [&] { return !shown() && state() == "Iconic"; };
  const auto why = [&] { return "the window's state: " + state() + "\n" + app.log(); };
  // Closed while the tray holds the icon: hidden, not minimised.
  const auto closeToTheTray = [&] {
    test::closeAsTheWindowManagerDoes(xorg, main->id);
    EXPECT_TRUE(test::pollWindows([&] { return !shown(); })) << "the window did not go";
    EXPECT_NE(state(), "Iconic");
  };
  // Brought back as a person would, from the window manager.
  const auto restore = [&] {
    if (const auto window = mainWindowId(xorg)) xorg.run("xdotool windowactivate --sync " + *window);
    return test::pollWindows(shown);
  };
  closeToTheTray();

  tray.reset();
  EXPECT_TRUE(test::eventually([&] { return linesSaying(app, "the system tray went away") == 1; }, 15s)) << app.log();
  EXPECT_TRUE(test::pollWindows(minimised)) << "the window did not come back minimised\n" << why();
  // Its close button only minimises it now.
  ASSERT_TRUE(restore()) << why();
  test::closeAsTheWindowManagerDoes(xorg, main->id);
  EXPECT_TRUE(test::pollWindows(minimised)) << why();
  EXPECT_TRUE(app.running());

  // A tray that comes back gets the icon, and closing the window hides it again.
  tray = test::startTrayHost(xorg, "right");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(test::eventually([&] { return linesSaying(app, "a system tray came up") == 1; }, 15s)) << app.log();
  EXPECT_TRUE(test::pollWindows([&] { return test::trayIcon(xorg).has_value(); })) << "the icon did not come back";
  ASSERT_TRUE(restore()) << why();
  closeToTheTray();

  // Gone again: the menu bar's menu ends with Quit, which quits.
  tray.reset();
  EXPECT_TRUE(test::eventually([&] { return linesSaying(app, "the system tray went away") == 2; }, 15s)) << app.log();
  EXPECT_TRUE(test::pollWindows(minimised)) << why();
  ASSERT_TRUE(restore()) << why();
  ASSERT_TRUE(test::pagesDrawn(xorg, main->frame)) << app.log();
  clickSynced(xorg, main->frame.x + 40, main->frame.y + 10);
  std::optional<ShownWindow> menu;
  ASSERT_TRUE(test::pollWindows([&] { return (menu = poppedMenu(xorg)).has_value(); }, 10s))
      << "no menu in the window's menu bar\n"
      << xorg.run("xwininfo -root -tree").output;
  EXPECT_TRUE(test::settledOnScreen(xorg, menu->frame)) << "the menu was never drawn";
  screenPicture(xorg, "menu-bar-after-the-tray-went-away.png");
  // Up from the top wraps to the last item.
  xorg.run("xdotool key Up key Return");
  EXPECT_TRUE(test::pollWindows([&] { return !app.running(); }, 15s)) << "Quit was not the menu's last item\n"
                                                                      << app.log();
  EXPECT_EQ(app.ending(), "exit status 0") << app.log();
  EXPECT_NE(app.log().find("quitting: displays torn down"), std::string::npos) << app.log();
}

// The key the menu shows beside Quit in the window's menu bar (without a tray) quits, and so does the same key in
// the window while a tray holds the menu (where the menu shows no key). Either way the application ends in order.
TEST(TrayIcon, CtrlQInTheMainWindowQuitsWithAndWithoutATray) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ASSERT_EQ(test::runCommand("command -v trayer").exitCode, 0) << "trayer is missing: run scripts/install-deps";
  auto& xorg = test::XorgServer::shared();
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    auto smallWindows = [&] {
      const auto shown = viewableWindows(xorg);
      return std::count_if(shown.begin(), shown.end(), [](const ShownWindow& window) {
        return window.frame.width <= 64 && window.frame.height <= 64;
      });
    };
    // Ended with the case, however it ends.
    struct Trayer {
      int pid = -1;
      ~Trayer() {
        if (pid > 0) ::kill(pid, SIGTERM);
      }
    } trayer;
    if (tray) trayer.pid = startTrayer(xorg);
    test::AppProcess app;
    finishSetup(app);
    app.start({.arguments = {}, .display = xorg.display(), .environment = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
    if (tray) {
      // The icon in the tray (at once, or once the tray's panel is up), and so the menu in the tray.
      ASSERT_TRUE(test::pollWindows([&] { return smallWindows() > 0; })) << "the tray icon never showed\n" << app.log();
    } else {
      ASSERT_TRUE(app.waitFor("no system tray", 20s, true)) << app.log();
    }
    std::optional<ShownWindow> mainWindow;
    ASSERT_TRUE(test::pollWindows([&] {
      for (const auto& shown : viewableWindows(xorg))
        if (shown.frame.width >= 800 && shown.frame.height >= 600) mainWindow = shown;
      return mainWindow.has_value();
    })) << app.log();
    ASSERT_TRUE(test::pagesDrawn(xorg, mainWindow->frame)) << "the main window's pages were never drawn\n" << app.log();
    // The pointer on the window: with no window manager, keys go to the window under the pointer unless one took
    // the focus.
    const auto& frame = mainWindow->frame;
    xorg.run("xdotool mousemove --sync " + std::to_string(frame.x + frame.width / 2) + " " +
             std::to_string(frame.y + frame.height / 2));
    xorg.run("xdotool key ctrl+q");
    EXPECT_TRUE(test::pollWindows([&] { return !app.running(); }, 15s)) << app.log();
    EXPECT_EQ(app.ending(), "exit status 0") << app.log();
    EXPECT_NE(app.log().find("quitting: displays torn down"), std::string::npos) << app.log();
  }
}

}  // namespace
}  // namespace jx
