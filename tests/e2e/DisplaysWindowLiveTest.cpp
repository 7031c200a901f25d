// The live parts of the Virtual Displays window in the application binary on the private X server, driven with
// the pointer and the keyboard (xdotool) as a user would: a preview window that follows its display through a
// rename, a new refresh rate and a reactivation, and opens again after any close (also while the Close keys
// are still held); card buttons that answer after a display was moved on the arrangement map; and thumbnails
// that are not grabbed while the window is closed to the tray.
//
// Places are found in pictures of the screen (a thumbnail by the colour its display shows, map tiles by their
// accent gradient, buttons by their dark text), and the application's own log says what it did.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/ShownWindows.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::blue;
using test::green;
using test::red;

constexpr std::string_view kDisplayID = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB";

// Within 40 of the colour 0xRRGGBB in each channel.
bool near(std::uint32_t p, std::uint32_t rgb) {
  return std::abs(red(p) - red(rgb)) < 40 && std::abs(green(p) - green(rgb)) < 40 && std::abs(blue(p) - blue(rgb)) < 40;
}
// The accent gradient of a virtual display's tile or of a prominent button: blue clearly above red.
bool isAccent(std::uint32_t p) {
  return blue(p) > 150 && blue(p) > red(p) + 60 && red(p) < 100;
}

// Where the pointer is: a place off every screen cannot be reached, and xdotool's move stops at a screen's edge.
std::pair<std::int64_t, std::int64_t> pointer(const test::XorgServer& xorg) {
  std::smatch found;
  const auto text = xorg.run("xdotool getmouselocation").output;
  if (!std::regex_search(text, found, std::regex(R"(x:(-?\d+) y:(-?\d+))"))) return {-1, -1};
  return {std::stoll(found[1]), std::stoll(found[2])};
}

// The main window, where it is now.
std::optional<test::ShownWindow> shownMainWindow(const test::XorgServer& xorg) {
  return test::shownWindow(xorg, "Virtual Displays.*", 1000);
}

// Lines of the log from `from` on that hold `text`.
std::size_t countInLog(const test::AppProcess& app, const std::string& text, std::size_t from = 0) {
  const auto log = app.log();
  std::size_t count = 0;
  for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

bool logReaches(const test::AppProcess& app, const std::string& text, std::size_t count,
                std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
  return test::eventually([&] { return countInLog(app, text, from) >= count; }, limit);
}

// The application on the page with its saved display on; the display's output.
struct Started {
  std::string output;
  DisplayRect bounds;
};

std::optional<Started> startOnThePage(test::AppProcess& app, const test::XorgServer& xorg,
                                      std::map<std::string, std::string> environment = {}) {
  test::saveDisplay(app, "Panel", 1024, 768, *Uuid::parse(std::string(kDisplayID)));
  test::openOnTheDisplaysPage(app);
  app.start({.arguments = {}, .display = xorg.display(), .environment = std::move(environment)});
  std::map<std::string, DisplayRect> outputs;
  if (!test::eventually([&] { return (outputs = test::virtualOutputs(xorg)).size() == 1; }, 20s)) return std::nullopt;
  if (!test::eventually([&] { return shownMainWindow(xorg).has_value(); }, 20s)) return std::nullopt;
  return Started{outputs.begin()->first, outputs.begin()->second};
}

// The card's thumbnail showing the colour the display is painted in.
std::optional<DisplayRect> thumbnail(const test::XorgServer& xorg, std::uint32_t rgb) {
  std::optional<DisplayRect> found;
  test::eventually(
      [&] {
        const auto main = shownMainWindow(xorg);
        if (!main) return false;
        // Below the toolbar and right of the sidebar, where the cards are.
        const DisplayRect cards{main->frame.x + 230, main->frame.y + 60, main->frame.width - 240,
                                main->frame.height - 70};
        found = test::boxOf(test::grab(xorg, main->frame), cards, [&](std::uint32_t p) { return near(p, rgb); });
        return found && found->width > 100;
      },
      10s);
  return found;
}

// The colour at the middle of the preview's picture (above its status strip).
std::uint32_t previewCentre(const test::XorgServer& xorg, const test::ShownWindow& preview) {
  const auto picture = test::grab(xorg, preview.frame);
  return picture.at(test::centreX(preview.frame), preview.frame.y + (preview.frame.height - 30) / 2);
}

bool previewShows(const test::XorgServer& xorg, const std::string& title, std::uint32_t rgb) {
  return test::eventually(
      [&] {
        const auto preview = test::shownWindow(xorg, title);
        return preview && near(previewCentre(xorg, *preview), rgb);
      },
      10s);
}

// Right-clicks the thumbnail and walks the card's menu with `walk` (key names) once it has popped up.
void cardMenu(const test::XorgServer& xorg, const DisplayRect& at, const std::string& walk) {
  ASSERT_TRUE(test::contextMenu(xorg, test::centreX(at), test::centreY(at))) << xorg.run("xwininfo -root -tree").output;
  xorg.run("xdotool key --delay 80 " + walk);
}

std::string previewTitle(const std::string& name) {
  return name + ".*";
}

TEST(VirtualDisplaysWindow, APreviewFollowsItsDisplayThroughRestartsAndOpensAgainAfterAnyClose) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  const auto started = startOnThePage(app, xorg);
  ASSERT_TRUE(started) << app.log() << xorg.run("xrandr").output;
  const std::string shows = "preview of " + std::string(kDisplayID) + " shows 1024 \u00d7 768";
  const std::string follows = "preview of " + std::string(kDisplayID) + " follows its display to its new output";

  auto painted = test::paint(xorg, started->bounds, 0xff0000);
  auto card = thumbnail(xorg, 0xff0000);
  ASSERT_TRUE(card) << "no red thumbnail";
  test::click(xorg, test::centreX(*card), test::centreY(*card), 1, 2);
  ASSERT_TRUE(test::eventually([&] { return test::shownWindow(xorg, previewTitle("Panel")).has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  ASSERT_TRUE(logReaches(app, shows, 1)) << app.log();
  // Smaller and in the corner, off the main window, so that both are seen whole.
  auto preview = *test::shownWindow(xorg, previewTitle("Panel"));
  xorg.run("xdotool windowsize --sync " + preview.id + " 480 270 windowmove --sync " + preview.id + " 0 0");
  ASSERT_TRUE(previewShows(xorg, previewTitle("Panel"), 0xff0000));

  // Rename…: the output restarts; the preview takes the new output's capture and shows what it shows now.
  cardMenu(xorg, *card, "Down Return");
  std::optional<test::ShownWindow> rename;
  ASSERT_TRUE(
      test::eventually([&] { return (rename = test::shownWindow(xorg, "Rename Display.*")).has_value(); }, 10s));
  ASSERT_TRUE(test::eventually([&] { return test::hasKeyboardFocus(xorg, *rename); }, 10s));
  xorg.run("xdotool key ctrl+a type --delay 40 Studio");
  xorg.run("xdotool key Return");
  ASSERT_TRUE(logReaches(app, follows, 1)) << app.log();
  ASSERT_TRUE(logReaches(app, shows, 2)) << app.log();
  ASSERT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).size() == 1; }, 10s));
  auto bounds = test::virtualOutputs(xorg).begin()->second;
  painted = test::paint(xorg, bounds, 0x00ff00);
  EXPECT_TRUE(previewShows(xorg, previewTitle("Studio"), 0x00ff00)) << app.log();
  test::grab(xorg, test::shownWindow(xorg, previewTitle("Studio"))->frame, "app-preview-after-rename");

  // Refresh Rate ▸ 120 Hz: the output restarts at 120 Hz; the preview follows at the new rate.
  card = thumbnail(xorg, 0x00ff00);
  ASSERT_TRUE(card);
  cardMenu(xorg, *card, "Down Down Right Down Return");
  ASSERT_TRUE(logReaches(app, follows, 2)) << app.log();
  ASSERT_TRUE(logReaches(app, shows, 3)) << app.log();
  EXPECT_NE(xorg.run("xrandr").output.find("120.00*"), std::string::npos) << xorg.run("xrandr").output;
  bounds = test::virtualOutputs(xorg).begin()->second;
  painted = test::paint(xorg, bounds, 0xffff00);
  EXPECT_TRUE(previewShows(xorg, previewTitle("Studio"), 0xffff00)) << app.log();

  // Switched off behind the application's back, then its card's "Reactivate Display".
  const auto output = test::virtualOutputs(xorg).begin()->first;
  xorg.run("xrandr --output " + output + " --off");
  ASSERT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).empty(); }, 10s));
  ASSERT_TRUE(logReaches(app, "lost its capture", 3)) << app.log();
  std::optional<DisplayRect> reactivate;
  // The pointer off the cards, whose border takes the accent while the pointer is over one.
  auto main = *shownMainWindow(xorg);
  xorg.run("xdotool mousemove --sync " + std::to_string(main.frame.x + 100) + " " +
           std::to_string(main.frame.maxY() - 60));
  ASSERT_TRUE(test::eventually(
      [&] {
        main = *shownMainWindow(xorg);
        reactivate = test::boxOf(test::grab(xorg, main.frame),
                                 {main.frame.x + 230, main.frame.y + 90, 600, main.frame.height - 100}, isAccent);
        return reactivate && reactivate->width > 40;
      },
      10s));
  test::grab(xorg, test::shownWindow(xorg, previewTitle("Studio"))->frame, "app-preview-display-off");
  // The accent's lowest, leftmost part is the button: a click on its left end.
  test::click(xorg, reactivate->x + 20, reactivate->maxY() - 10);
  ASSERT_TRUE(logReaches(app, follows, 3)) << app.log();
  ASSERT_TRUE(logReaches(app, shows, 4)) << app.log();
  ASSERT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).size() == 1; }, 10s));
  bounds = test::virtualOutputs(xorg).begin()->second;
  painted = test::paint(xorg, bounds, 0xff00ff);
  EXPECT_TRUE(previewShows(xorg, previewTitle("Studio"), 0xff00ff)) << app.log();

  // Ctrl+W closes the preview and is held down: its repeats go to whichever window has the focus. A preview
  // opened meanwhile stays open and shows the display (its first figures come a second after it opened, 25
  // repeats later), and is no preview "closed while starting".
  preview = *test::shownWindow(xorg, previewTitle("Studio"));
  xorg.run("xdotool windowfocus --sync " + preview.id);
  const auto closedBefore = countInLog(app, "closed; its capture was given back");
  xorg.run("xdotool keydown ctrl+w");
  ASSERT_TRUE(logReaches(app, "closed; its capture was given back", closedBefore + 1)) << app.log();
  card = thumbnail(xorg, 0xff00ff);
  ASSERT_TRUE(card);
  test::click(xorg, test::centreX(*card), test::centreY(*card), 1, 2);
  const bool shown = logReaches(app, shows, 5);
  const bool open = test::shownWindow(xorg, previewTitle("Studio")).has_value();
  xorg.run("xdotool keyup ctrl+w");
  ASSERT_TRUE(shown && open) << app.log();
  EXPECT_EQ(countInLog(app, "closed while starting"), 0u) << app.log();
  // Once the keys were let go, a fresh press closes it.
  preview = *test::shownWindow(xorg, previewTitle("Studio"));
  xorg.run("xdotool windowfocus --sync " + preview.id + " key ctrl+w");
  EXPECT_TRUE(logReaches(app, "closed; its capture was given back", closedBefore + 2)) << app.log();
  EXPECT_TRUE(test::eventually([&] { return !test::shownWindow(xorg, previewTitle("Studio")); }, 10s));
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// The buttons at the foot of the card under `thumbnail`: the middles of the leftmost ("Preview") and the
// rightmost ("⋯") dark marks on the card's last row of text.
std::optional<std::pair<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>>> cardButtons(
    const test::XorgServer& xorg, const DisplayRect& thumbnail, const DisplayRect& window) {
  // Down to the card's end, within the window (what lies below it is not ours).
  const DisplayRect foot{thumbnail.x, thumbnail.maxY() + 4, thumbnail.width,
                         std::min<std::int64_t>(140, window.maxY() - thumbnail.maxY() - 4)};
  const auto picture = test::grab(xorg, foot);
  // Rows holding text, from the bottom: the first band found is the row of buttons.
  std::int64_t bottom = -1, top = -1;
  for (std::int64_t y = foot.maxY() - 1; y >= foot.y; --y) {
    bool text = false;
    for (std::int64_t x = foot.x; x < foot.maxX() && !text; ++x) text = test::isText(picture.at(x, y));
    if (text && bottom < 0) bottom = y;
    if (text) top = y;
    if (!text && bottom >= 0) break;
  }
  if (bottom < 0) return std::nullopt;
  const auto row = test::boxOf(picture, {foot.x, top, foot.width, bottom - top + 1}, test::isText);
  if (!row) return std::nullopt;
  const std::int64_t y = (top + bottom) / 2;
  return std::make_pair(std::make_pair(row->x + 12, y), std::make_pair(row->maxX() - 8, y));
}

TEST(VirtualDisplaysWindow, CardButtonsAnswerAfterADisplayWasMovedOnTheMap) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  const auto started = startOnThePage(app, xorg);
  ASSERT_TRUE(started) << app.log() << xorg.run("xrandr").output;

  // The display's tile dragged to the left of the main screen's: X's coordinates start at the arrangement's left
  // edge, so the main screen moves right in them.
  auto main = *shownMainWindow(xorg);
  const auto page = test::grab(xorg, main.frame, "app-map-before-drag");
  // Under the card's title (whose symbol is in the accent too), above the display cards.
  const auto tile = test::boxOf(page, {main.frame.x + 230, main.frame.y + 195, main.frame.width - 240, 200}, isAccent);
  ASSERT_TRUE(tile) << "no virtual tile on the map";
  const auto screenBefore = test::outputsOn(xorg).at("DUMMY0");
  const std::int64_t fromX = test::centreX(*tile), fromY = test::centreY(*tile);
  xorg.run("xdotool mousemove --sync " + std::to_string(fromX) + " " + std::to_string(fromY) + " mousedown 1");
  for (int step = 1; step <= 12; ++step)
    xorg.run("xdotool mousemove --sync " + std::to_string(fromX - 40 * step) + " " + std::to_string(fromY));
  xorg.run("xdotool mouseup 1");
  ASSERT_TRUE(test::eventually([&] {
    const auto outputs = test::outputsOn(xorg);
    return outputs.contains("DUMMY0") && outputs.at("DUMMY0").origin() != screenBefore.origin();
  })) << xorg.run("xrandr").output
      << app.log();
  const auto screen = test::outputsOn(xorg).at("DUMMY0");

  // The window moved with its screen: wholly on it, so the pointer reaches every part of it.
  ASSERT_TRUE(test::eventually([&] {
    main = *shownMainWindow(xorg);
    return main.frame.x >= screen.x && main.frame.y >= screen.y && main.frame.maxX() <= screen.maxX() &&
           main.frame.maxY() <= screen.maxY();
  })) << xorg.run("xwininfo -root -tree").output
      << xorg.run("xrandr").output;
  auto painted = test::paint(xorg, test::virtualOutputs(xorg).at(started->output), 0xff0000);
  const auto card = thumbnail(xorg, 0xff0000);
  ASSERT_TRUE(card) << "no red thumbnail";
  test::grab(xorg, shownMainWindow(xorg)->frame, "app-after-map-drag");
  const auto buttons = cardButtons(xorg, *card, shownMainWindow(xorg)->frame);
  ASSERT_TRUE(buttons) << "no buttons under the thumbnail";
  const auto [previewButton, optionsButton] = *buttons;

  // "Preview" opens the preview window.
  test::click(xorg, previewButton.first, previewButton.second);
  EXPECT_EQ(pointer(xorg), previewButton);
  EXPECT_TRUE(test::eventually([&] { return test::shownWindow(xorg, previewTitle("Panel")).has_value(); }, 10s))
      << app.log();
  EXPECT_TRUE(logReaches(app, "preview of " + std::string(kDisplayID) + " shows", 1)) << app.log();
  if (auto preview = test::shownWindow(xorg, previewTitle("Panel")))
    xorg.run("xdotool windowfocus --sync " + preview->id + " key ctrl+w");
  ASSERT_TRUE(logReaches(app, "closed; its capture was given back", 1)) << app.log();
  ASSERT_TRUE(test::eventually([&] { return !test::shownWindow(xorg, previewTitle("Panel")); }, 10s));

  // "⋯" pops the card's menu up.
  const auto before = test::shownWindows(xorg, ".*");
  test::click(xorg, optionsButton.first, optionsButton.second);
  EXPECT_EQ(pointer(xorg), optionsButton);
  EXPECT_TRUE(test::eventually([&] { return test::newWindow(xorg, before).has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  xorg.run("xdotool key Escape");
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// With the window closed to the tray nothing grabs thumbnails: the grabs stop with the page's hiding and start
// again when it shows. Proving that none happens needs a span of time; it is measured in the application's own
// clock, by the once-a-second readings of an open preview window: ten of them span three thumbnail periods.
TEST(VirtualDisplaysWindow, ThumbnailsAreNotGrabbedWhileTheWindowIsClosedToTheTray) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ASSERT_EQ(test::runCommand("command -v trayer").exitCode, 0) << "trayer is missing: run scripts/install-deps";
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  // A tray host, so that closing the window hides it.
  const auto tray = test::runCommand("DISPLAY=" + xorg.display() +
                                     " trayer --edge top --align right --widthtype request --height 32 "
                                     "--SetDockType true --transparent false --tint 0xdddddd "
                                     ">/dev/null 2>&1 & echo $!");
  const int trayer = std::stoi(tray.output);
  struct EndTray {
    int pid;
    ~EndTray() { ::kill(pid, SIGTERM); }
  } endTray{trayer};
  ASSERT_TRUE(test::eventually(
      [&] {
        return xorg.run("xwininfo -root -tree").output.find(R"("panel": ("panel" "trayer"))") != std::string::npos;
      },
      10s));
  test::AppProcess app;
  const auto started =
      startOnThePage(app, xorg, {{"JX_LOG_LEVEL", "trace"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_TRUE(started) << app.log() << xorg.run("xrandr").output;
  // The icon is in the tray (had the tray come up just after the application, the icon moves there).
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto log = app.log();
        return log.find("no system tray") == std::string::npos ||
               log.find("a system tray came up") != std::string::npos;
      },
      10s))
      << app.log();
  const std::string grabbed = "thumbnail grab of display";
  const std::string reading = "preview of " + std::string(kDisplayID) + " read:";

  // Shown: a round at once and one every period.
  ASSERT_TRUE(logReaches(app, grabbed, 2)) << app.log();
  auto painted = test::paint(xorg, started->bounds, 0xff0000);
  const auto card = thumbnail(xorg, 0xff0000);
  ASSERT_TRUE(card) << "no red thumbnail";
  test::click(xorg, test::centreX(*card), test::centreY(*card), 1, 2);
  ASSERT_TRUE(test::eventually([&] { return test::shownWindow(xorg, previewTitle("Panel")).has_value(); }, 10s));
  ASSERT_TRUE(logReaches(app, reading, 1)) << app.log();

  // Closed to the tray: the page stops its thumbnails.
  const auto main = *shownMainWindow(xorg);
  test::closeAsTheWindowManagerDoes(xorg, main.id);
  ASSERT_TRUE(test::eventually([&] { return !shownMainWindow(xorg); }, 10s)) << xorg.run("xwininfo -root -tree").output;
  ASSERT_TRUE(logReaches(app, "thumbnails stop: the page is hidden", 1)) << app.log();
  // A round under way then ends by itself (its grabs take milliseconds); from the second reading after the stop
  // on, nothing may grab.
  const auto stopped = app.log().find("thumbnails stop: the page is hidden");
  ASSERT_TRUE(logReaches(app, reading, 2, 10s, stopped));
  const auto from = app.log().find(reading, app.log().find(reading, stopped) + reading.size());
  ASSERT_TRUE(logReaches(app, reading, 10, 30s, from)) << app.log().substr(from);
  EXPECT_EQ(countInLog(app, grabbed, from), 0u) << app.log().substr(from);

  // A second launch brings the window back: the thumbnails run again at once.
  const auto shownAgain = app.log().size();
  test::AppProcess second;
  second.start(
      {.arguments = {},
       .display = xorg.display(),
       .environment = {{"XDG_RUNTIME_DIR", (app.home() / "run").string()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
  EXPECT_TRUE(test::eventually([&] { return !second.running(); }, 10s));
  EXPECT_TRUE(test::eventually([&] { return shownMainWindow(xorg).has_value(); }, 10s));
  EXPECT_TRUE(logReaches(app, "thumbnails run: the page shows", 1, 10s, shownAgain)) << app.log();
  EXPECT_TRUE(logReaches(app, grabbed, 1, 10s, shownAgain)) << app.log();
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

}  // namespace
}  // namespace jx
