// The Virtual Displays page of the application binary on the private X server, driven as a user would with
// the pointer and the keyboard (xdotool), and checked with xrandr: a card's thumbnail, its menu's rename,
// refresh rate, reactivation and removal; the toolbar's sheet with a preset and a custom size; a drag on the
// arrangement map; the preview window; and a viewer that is offered the new display at once.
//
// Places on the window are found in pictures of it (a thumbnail by the colour its display shows, map tiles by
// their accent gradient, a button by its text), so that the font the desktop chooses does not matter.

#include <gtest/gtest.h>

#include <regex>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/ShownWindows.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::blue;
using test::green;
using test::red;

std::optional<DisplayRect> window(const test::XorgServer& xorg, const std::string& title,
                                  std::int64_t minimumWidth = 0) {
  const auto shown = test::shownWindow(xorg, title, minimumWidth);
  if (!shown) return std::nullopt;
  return shown->frame;
}

// The main window where it is now: the application centres it again when the screens change.
DisplayRect currentMainWindow(const test::XorgServer& xorg) {
  auto found = window(xorg, ".*Vellumar Redozo", 1000);
  EXPECT_TRUE(found) << xorg.run("xwininfo -root -tree").output;
  return found.value_or(DisplayRect{0, 0, 1080, 720});
}

bool isRed(std::uint32_t p) {
  return red(p) > 200 && green(p) < 60 && blue(p) < 60;
}
// The accent gradient of a virtual display's tile: blue clearly above red.
bool isAccentBlue(std::uint32_t p) {
  return blue(p) > 150 && blue(p) > red(p) + 60;
}
// A map tile's own pixels, not the pale blends at its edges.
bool isTile(std::uint32_t p) {
  return isAccentBlue(p) && red(p) < 100;
}
// The part of the window left of the painted display (the window may reach onto it).
DisplayRect besides(const DisplayRect& window, const DisplayRect& painted) {
  DisplayRect area = window;
  if (painted.x > window.x && painted.x < window.maxX()) area.width = painted.x - window.x;
  return area;
}

void keys(const test::XorgServer& xorg, const std::string& names) {
  xorg.run("xdotool key --delay 200 " + names);
}

// The refresh rate of an output's current mode, as xrandr prints it ("60.00").
std::string currentRate(const test::XorgServer& xorg, const std::string& output) {
  const auto listed = xorg.run("xrandr").output;
  const auto at = listed.find(output + " connected");
  if (at == std::string::npos) return {};
  std::smatch rate;
  const std::string block = listed.substr(at, listed.find(" connected", at + output.size() + 11) - at);
  if (!std::regex_search(block, rate, std::regex(R"((\d+\.\d+)\*)"))) return {};
  return rate[1];
}

bool viewerPortListens() {
  return test::runCommand("ss -Hltn").output.find(":8378 ") != std::string::npos;
}

std::string savedFile(const test::AppProcess& app) {
  return test::readFile(app.dataFolder() / "displays.json");
}

// Right-clicks `at` and walks the card's menu with `walk` (keys) once it has popped up; with a picture name, a
// picture of the menu once its entries are drawn.
void openCardMenu(const test::XorgServer& xorg, const DisplayRect& at, const std::string& walk,
                  const std::string& picture = {}) {
  const auto menu = test::contextMenu(xorg, test::centreX(at), test::centreY(at));
  ASSERT_TRUE(menu) << xorg.run("xwininfo -root -tree").output;
  if (!picture.empty()) {
    EXPECT_TRUE(test::eventually(
        [&] { return test::boxOf(test::grab(xorg, menu->frame), menu->frame, test::isText).has_value(); }));
    test::grab(xorg, {test::centreX(at) - 50, test::centreY(at) - 50, 400, 300}, picture);
  }
  keys(xorg, walk);
}

// Waits until the dialog titled `title` is shown and has the keyboard focus.
bool focusedDialog(const test::XorgServer& xorg, const std::string& title) {
  std::optional<test::ShownWindow> dialog;
  return test::eventually([&] { return (dialog = test::shownWindow(xorg, title)).has_value(); }, 10s) &&
         test::eventually([&] { return test::hasKeyboardFocus(xorg, *dialog); }, 10s);
}

TEST(VirtualDisplaysPage, ACardsThumbnailAndMenuRetuneRenameReactivateAndRemoveItsDisplay) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  test::openOnTheDisplaysPage(app);
  test::saveDisplay(app, "Panel", 1024, 768, test::seededUuid(7));
  app.start({.arguments = {}, .display = xorg.display()});
  std::map<std::string, DisplayRect> outputs;
  ASSERT_TRUE(test::eventually([&] { return (outputs = test::virtualOutputs(xorg)).size() == 1; }, 20s)) << app.log();
  // Named copies rather than a structured binding: clang before 16 lets no lambda capture a binding.
  const std::string output = outputs.begin()->first;
  const DisplayRect bounds = outputs.begin()->second;
  std::optional<DisplayRect> main;
  ASSERT_TRUE(test::eventually([&] { return (main = window(xorg, "Virtual Displays.*", 1000)).has_value(); }, 20s))
      << xorg.run("xwininfo -root -tree").output << app.log();

  // The display shows red; within one round of thumbnails its card shows it too.
  const auto painted = test::paint(xorg, bounds, 0xff0000);
  std::optional<DisplayRect> thumbnail;
  ASSERT_TRUE(test::eventually(
      [&] {
        thumbnail =
            (*main = currentMainWindow(xorg), test::boxOf(test::grab(xorg, *main), besides(*main, bounds), isRed));
        return thumbnail && thumbnail->width > 100;
      },
      8s))
      << "no red thumbnail";
  test::grab(xorg, (*main = currentMainWindow(xorg)), "app-virtual-displays-thumbnail");
  // The thumbnail has the display's shape.
  EXPECT_NEAR(static_cast<double>(thumbnail->width) / thumbnail->height, 1024.0 / 768.0, 0.05);

  // Refresh Rate ▸ 120 Hz: the output's mode runs at 120.
  openCardMenu(xorg, *thumbnail, "Down Down Right Down Return");
  EXPECT_TRUE(test::eventually([&] { return currentRate(xorg, output).starts_with("120"); }, 15s))
      << xorg.run("xrandr").output << app.log();
  EXPECT_NE(savedFile(app).find("120"), std::string::npos) << savedFile(app);

  // Rename…: the name is saved and the display is back on after its restart.
  std::optional<DisplayRect> rebuilt;
  ASSERT_TRUE(test::eventually(
      [&] {
        rebuilt =
            (*main = currentMainWindow(xorg), test::boxOf(test::grab(xorg, *main), besides(*main, bounds), isRed));
        return rebuilt.has_value();
      },
      10s));
  openCardMenu(xorg, *rebuilt, "Down Return");
  ASSERT_TRUE(focusedDialog(xorg, "Rename Display.*")) << xorg.run("xwininfo -root -tree").output;
  keys(xorg, "ctrl+a");
  xorg.run("xdotool type --delay 40 ' Studio '");
  keys(xorg, "Return");
  EXPECT_TRUE(test::eventually([&] { return savedFile(app).find("\"Studio\"") != std::string::npos; }, 15s))
      << savedFile(app) << app.log();
  EXPECT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).size() == 1; }, 15s))
      << xorg.run("xrandr").output;
  // Back to the main window, on an empty part of the page.
  *main = currentMainWindow(xorg);
  test::click(xorg, main->x + 700, main->y + 600);

  // Switched off behind the application's back, then the card's "Reactivate Display" button.
  outputs = test::virtualOutputs(xorg);
  ASSERT_EQ(outputs.size(), 1u);
  const std::string live = outputs.begin()->first;
  xorg.run("xrandr --output " + live + " --off");
  ASSERT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).empty(); }, 10s));
  // The card turns inactive (and the map goes, one screen being left): its "Reactivate Display" button.
  std::optional<DisplayRect> reactivate;
  // The pointer off the card, whose border takes the accent while the pointer is over it.
  *main = currentMainWindow(xorg);
  xorg.run("xdotool mousemove --sync " + std::to_string(main->x + 100) + " " + std::to_string(main->y + 650));
  ASSERT_TRUE(test::eventually(
      [&] {
        *main = currentMainWindow(xorg);
        const auto page = test::grab(xorg, *main);
        reactivate = test::boxOf(page, {main->x + 230, main->y + 90, 600, main->height - 100}, isAccentBlue);
        // Filled in at its lower left corner: the button, not the border of a card still drawn for the pointer.
        return reactivate && reactivate->width > 40 && isAccentBlue(page.at(reactivate->x + 5, reactivate->maxY() - 5));
      },
      10s));
  test::grab(xorg, (*main = currentMainWindow(xorg)), "app-virtual-displays-inactive");
  // The accent's lowest, leftmost part is the button (the picture's symbol above it is drawn in the accent
  // too): a click on its left end.
  test::click(xorg, reactivate->x + 20, reactivate->maxY() - 10);
  EXPECT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).size() == 1; }, 20s))
      << xorg.run("xrandr").output << xorg.run("xwininfo -root -tree | grep -i vellumar").output << app.log();
  test::grab(xorg, (*main = currentMainWindow(xorg)), "app-virtual-displays-reactivated");

  // Remove Studio from the card's menu: the output goes and the saved list is empty.
  const auto back = test::virtualOutputs(xorg);
  ASSERT_EQ(back.size(), 1u);
  const DisplayRect backBounds = back.begin()->second;
  const auto repainted = test::paint(xorg, backBounds, 0xff0000);
  ASSERT_TRUE(test::eventually(
      [&] {
        rebuilt =
            (*main = currentMainWindow(xorg), test::boxOf(test::grab(xorg, *main), besides(*main, backBounds), isRed));
        return rebuilt && rebuilt->width > 100;
      },
      10s));
  openCardMenu(xorg, *rebuilt, "Up Return", "app-card-menu-active");
  EXPECT_TRUE(test::eventually([&] { return test::virtualOutputs(xorg).empty(); }, 15s))
      << xorg.run("xrandr").output << app.log();
  EXPECT_TRUE(test::eventually([&] { return savedFile(app).find("Studio") == std::string::npos; }, 10s))
      << savedFile(app);
  test::grab(xorg, (*main = currentMainWindow(xorg)), "app-virtual-displays-removed");
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// The "Add Display…" button: the first dark pixels right of the middle of the toolbar (its plus sign).
std::optional<std::pair<std::int64_t, std::int64_t>> addDisplayButton(const test::XorgServer& xorg,
                                                                      const DisplayRect& main) {
  const auto picture = test::grab(xorg, main);
  // Below the window's own menu bar, in the toolbar's middle rows: the first text right of the middle is the
  // button's plus sign (the sharing status, right of it, may stand higher on two lines).
  for (std::int64_t x = main.x + main.width / 2; x < main.maxX() - 60; ++x)
    for (std::int64_t y = main.y + 30; y < main.y + 60; ++y)
      if (test::isText(picture.at(x, y))) return std::make_pair(x + 30, y);
  return std::nullopt;
}

// The middle of the text clusters on one row, right to left: buttons at the foot of a sheet.
std::vector<std::int64_t> textClusters(const test::ScreenPicture& picture, std::int64_t y, std::int64_t from,
                                       std::int64_t to) {
  std::vector<std::int64_t> clusters;
  std::int64_t end = -1, start = -1, gap = 0;
  for (std::int64_t x = to; x >= from; --x) {
    bool text = false;
    for (std::int64_t dy = -3; dy <= 3 && !text; ++dy) text = test::isText(picture.at(x, y + dy));
    if (text) {
      if (end < 0) end = x;
      start = x;
      gap = 0;
    } else if (end >= 0 && ++gap > 14) {
      clusters.push_back((start + end) / 2);
      end = -1;
    }
  }
  if (end >= 0) clusters.push_back((start + end) / 2);
  return clusters;
}

TEST(VirtualDisplaysPage, TheToolbarsSheetMakesDisplaysThatViewersGetAndTheMapAndPreviewWork) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  test::openOnTheDisplaysPage(app);
  app.start({.arguments = {}, .display = xorg.display()});
  std::optional<DisplayRect> main;
  ASSERT_TRUE(test::eventually([&] { return (main = window(xorg, "Virtual Displays.*", 1000)).has_value(); }, 20s))
      << app.log();
  ASSERT_TRUE(test::eventually(viewerPortListens, 20s)) << app.log();
  // The server may still be settling its listeners: a refused or unanswered hello is tried again.
  std::unique_ptr<test::TestViewer> viewer;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto connected = test::TestViewer::connect({.port = 8378, .name = "Tablet"});
        if (!connected) return false;
        viewer = std::move(*connected);
        return viewer->hello().has_value();
      },
      20s))
      << app.log();
  // Shared screens may be listed too; the new display comes on top of them.
  const auto before = viewer->displays().size();

  // The toolbar's "Add Display…" opens the sheet; its first preset tile makes a display.
  // The toolbar is drawn once the button's plus sign shows.
  std::optional<std::pair<std::int64_t, std::int64_t>> button;
  EXPECT_TRUE(test::eventually(
      [&] { return (button = addDisplayButton(xorg, (*main = currentMainWindow(xorg)))).has_value(); }));
  ASSERT_TRUE(button);
  test::click(xorg, button->first, button->second);
  std::optional<DisplayRect> sheet;
  ASSERT_TRUE(test::eventually([&] { return (sheet = window(xorg, "Add Display.*")).has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  // The sheet is drawn once its first preset tile shows.
  std::optional<DisplayRect> firstTile;
  EXPECT_TRUE(test::eventually([&] {
    sheet = window(xorg, "Add Display.*");
    return sheet && (firstTile = test::boxOf(test::grab(xorg, *sheet),
                                             {sheet->x, sheet->y + 120, sheet->width / 4, 200}, isAccentBlue));
  }));
  ASSERT_TRUE(firstTile) << "no preset tile";
  test::grab(xorg, *sheet, "app-new-display-sheet");
  test::click(xorg, test::centreX(*firstTile), test::centreY(*firstTile));
  std::map<std::string, DisplayRect> outputs;
  ASSERT_TRUE(test::eventually([&] { return (outputs = test::virtualOutputs(xorg)).size() == 1; }, 20s))
      << xorg.run("xrandr").output << app.log();
  EXPECT_FALSE(window(xorg, "Add Display.*").has_value());

  // The viewer is offered the new display at once, and gets its frames.
  ASSERT_TRUE(test::eventually([&] { return viewer->displays().size() == before + 1; }, 10s));
  std::optional<DisplaySummary> offered;
  for (const auto& display : viewer->displays())
    if (savedFile(app).find(display.id.string()) != std::string::npos) offered = display;
  ASSERT_TRUE(offered) << savedFile(app);
  auto answer = viewer->watch(offered->id);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(viewer->waitForFrames(1)) << app.log();
  viewer->unwatch();

  // Again, with "Custom Size…" and its 1920 × 1080 as they stand.
  test::click(xorg, button->first, button->second);
  ASSERT_TRUE(test::eventually([&] { return (sheet = window(xorg, "Add Display.*")).has_value(); }, 10s));
  // The sheet is drawn once the buttons at its foot show.
  std::vector<std::int64_t> buttons;
  EXPECT_TRUE(test::eventually([&] {
    sheet = window(xorg, "Add Display.*");
    if (!sheet) return false;
    buttons =
        textClusters(test::grab(xorg, *sheet), sheet->maxY() - 38, sheet->x + sheet->width / 2, sheet->maxX() - 10);
    return buttons.size() >= 2;
  }));
  ASSERT_GE(buttons.size(), 2u) << "no buttons at the foot of the sheet";
  test::click(xorg, buttons[1], sheet->maxY() - 38);
  ASSERT_TRUE(focusedDialog(xorg, "Custom Size.*")) << xorg.run("xwininfo -root -tree").output;
  keys(xorg, "Return");
  ASSERT_TRUE(test::eventually([&] { return (outputs = test::virtualOutputs(xorg)).size() == 2; }, 20s))
      << xorg.run("xrandr").output << app.log();
  bool fullHD = false;
  for (const auto& [name, frame] : outputs) fullHD = fullHD || (frame.width == 1920 && frame.height == 1080);
  EXPECT_TRUE(fullHD) << xorg.run("xrandr").output;

  // The map: the left virtual tile dragged to the right edge of the other, once the map shows both and the
  // window stays where it was at the last look (it moves with its screen when the arrangement changes).
  std::optional<DisplayRect> tiles;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  std::int64_t row = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto before = *main;
        const auto page = test::grab(xorg, (*main = currentMainWindow(xorg)));
        // Under the card's title (whose symbol is in the accent too), above the display cards.
        tiles = test::boxOf(page, {main->x + 230, main->y + 195, main->width - 240, 200}, isTile);
        if (!tiles) return false;
        // Along the middle row of the tiles: two runs of accent pixels.
        runs.clear();
        row = tiles->y + 12;
        for (std::int64_t x = tiles->x; x <= tiles->maxX(); ++x) {
          const bool accent = isTile(page.at(x, row));
          if (accent && (runs.empty() || x > runs.back().second + 1)) runs.push_back({x, x});
          if (accent) runs.back().second = x;
        }
        return runs.size() == 2 && *main == before;
      },
      10s));
  test::grab(xorg, *main, "app-virtual-displays-two");
  ASSERT_TRUE(tiles) << "no virtual tiles on the map";
  ASSERT_EQ(runs.size(), 2u) << "tiles along row " << row;
  std::vector<std::pair<std::string, DisplayRect>> byX(outputs.begin(), outputs.end());
  std::sort(byX.begin(), byX.end(), [](const auto& a, const auto& b) { return a.second.x < b.second.x; });
  const std::string moved = byX[0].first, staying = byX[1].first;
  const std::int64_t startX = (runs[0].first + runs[0].second) / 2;
  const std::int64_t endX = runs[1].second + 4 + (runs[0].second - runs[0].first) / 2;
  xorg.run("xdotool mousemove " + std::to_string(startX) + " " + std::to_string(row) + " sleep 0.2 mousedown 1");
  for (int step = 1; step <= 12; ++step)
    xorg.run("xdotool mousemove " + std::to_string(startX + (endX - startX) * step / 12) + " " + std::to_string(row) +
             " sleep 0.05");
  xorg.run("xdotool sleep 0.2 mouseup 1");
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto now = test::virtualOutputs(xorg);
        return now.contains(moved) && now.contains(staying) && now.at(moved).x == now.at(staying).maxX();
      },
      10s))
      << xorg.run("xrandr --listmonitors").output << app.log();
  const auto monitors = xorg.run("xrandr --listmonitors").output;
  std::cout << monitors;

  // The preview of the 1920 × 1080 display, painted red: red at its centre, and its figures.
  const auto now = test::virtualOutputs(xorg);
  std::string target;
  for (const auto& [name, frame] : now)
    if (frame.width == 1920) target = name;
  ASSERT_FALSE(target.empty());
  const auto bounds = now.at(target);
  const auto painted = test::paint(xorg, bounds, 0xff0000);
  std::optional<DisplayRect> thumbnail;
  ASSERT_TRUE(test::eventually(
      [&] {
        thumbnail =
            (*main = currentMainWindow(xorg), test::boxOf(test::grab(xorg, *main), besides(*main, bounds), isRed));
        return thumbnail && thumbnail->width > 100;
      },
      8s));
  test::click(xorg, test::centreX(*thumbnail), test::centreY(*thumbnail), 1, 2);
  // The preview window opens at its default size.
  std::optional<DisplayRect> preview;
  std::string previewID;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& shown : test::shownWindows(xorg, ".*"))
          if (shown.frame.width == 960 && shown.frame.height == 540) {
            preview = shown.frame;
            previewID = shown.id;
          }
        return preview.has_value();
      },
      10s))
      << xorg.run("xwininfo -root -tree").output;
  ASSERT_TRUE(app.waitFor("shows 1920 \u00d7 1080", 10s, true)) << app.log();
  // The window draws the picture and its figures a moment after the log line: until then it is black.
  test::ScreenPicture shot;
  int light = 0, dark = 0;
  const auto centre = [&] { return shot.at(test::centreX(*preview), preview->y + (preview->height - 30) / 2); };
  test::eventually([&] {
    shot = test::grab(xorg, *preview);
    // The strip under the picture: the window's light colour with the figures written on it.
    light = dark = 0;
    for (std::int64_t x = preview->x + 4; x < preview->x + 300; ++x)
      for (std::int64_t y = preview->maxY() - 20; y < preview->maxY() - 2; ++y) {
        const auto p = shot.at(x, y);
        if (red(p) + green(p) + blue(p) > 600) ++light;
        if (red(p) + green(p) + blue(p) < 400) ++dark;
      }
    return isRed(centre()) && light > 2000 && dark > 50;
  });
  test::grab(xorg, *preview, "app-capture-preview");
  EXPECT_TRUE(isRed(centre())) << std::hex << shot.at(test::centreX(*preview), test::centreY(*preview));
  EXPECT_GT(light, 2000);
  EXPECT_GT(dark, 50);
  // Closing it gives the capture back.
  xorg.run("xdotool windowfocus --sync " + previewID + " key ctrl+w");
  EXPECT_TRUE(app.waitFor("its capture was given back", 10s, true)) << app.log();

  viewer.reset();
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

}  // namespace
}  // namespace jx
