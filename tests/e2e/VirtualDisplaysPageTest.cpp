// The Virtual Displays page of the application binary on the private X server, driven as a user would with
// the pointer and the keyboard (xdotool), and checked with xrandr: a card's thumbnail, its menu's rename,
// refresh rate, reactivation and removal; the toolbar's sheet with a preset and a custom size; a drag on the
// arrangement map; the preview window; and a viewer that is offered the new display at once.
//
// Places on the window are found in pictures of it (a thumbnail by the colour its display shows, map tiles by
// their accent gradient, a button by its text), so that the font the desktop chooses does not matter.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "displays/DisplayStore.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/PaintedWindow.h"
#include "support/ShownWindows.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

struct Rect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  std::int64_t centreX() const { return x + width / 2; }
  std::int64_t centreY() const { return y + height / 2; }
  std::int64_t right() const { return x + width; }
  std::int64_t bottom() const { return y + height; }
};

// The application's shown top-level windows whose titles match `title`.
std::vector<std::pair<std::string, Rect>> appWindows(const test::XorgServer& xorg, const std::string& title) {
  std::vector<std::pair<std::string, Rect>> found;
  for (const auto& [id, frame] : test::shownWindows(xorg, title))
    found.push_back({id, {frame.x, frame.y, frame.width, frame.height}});
  return found;
}

std::optional<Rect> window(const test::XorgServer& xorg, const std::string& title, std::int64_t minimumWidth = 0) {
  for (const auto& [id, frame] : appWindows(xorg, title))
    if (frame.width >= minimumWidth) return frame;
  return std::nullopt;
}

// The main window where it is now: the application centres it again when the screens change.
Rect mainWindow(const test::XorgServer& xorg) {
  auto found = window(xorg, ".*Vellumar Redozo", 1000);
  EXPECT_TRUE(found) << xorg.run("xwininfo -root -tree").output;
  return found.value_or(Rect{0, 0, 1080, 720});
}

struct Picture {
  Rect frame;
  std::shared_ptr<media::BgraImage> image;
  std::uint32_t at(std::int64_t x, std::int64_t y) const {
    return image->pixel(static_cast<int>(x - frame.x), static_cast<int>(y - frame.y));
  }
};

Picture grab(const test::XorgServer& xorg, const Rect& frame, const std::string& name = {}) {
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  EXPECT_TRUE(grabber);
  Picture picture{frame,
                  std::make_shared<media::BgraImage>(static_cast<int>(frame.width), static_cast<int>(frame.height))};
  if (!grabber) return picture;
  auto grabbed = (*grabber)->grabInto({frame.x, frame.y, frame.width, frame.height}, picture.image->view());
  EXPECT_TRUE(grabbed);
  if (!name.empty()) {
    const auto file = test::testOutputFolder() / (name + ".png");
    EXPECT_TRUE(media::writePng(file, picture.image->view())) << file;
    std::cout << name << ": " << file.string() << "\n";
  }
  return picture;
}

int red(std::uint32_t p) {
  return (p >> 16) & 0xff;
}
int green(std::uint32_t p) {
  return (p >> 8) & 0xff;
}
int blue(std::uint32_t p) {
  return p & 0xff;
}
bool isRed(std::uint32_t p) {
  return red(p) > 200 && green(p) < 60 && blue(p) < 60;
}
// The accent gradient of a virtual display's tile: blue clearly above red.
bool isAccent(std::uint32_t p) {
  return blue(p) > 150 && blue(p) > red(p) + 60;
}
// A map tile's own pixels, not the pale blends at its edges.
bool isTile(std::uint32_t p) {
  return isAccent(p) && red(p) < 100;
}
bool isText(std::uint32_t p) {
  return red(p) + green(p) + blue(p) < 240;
}

// The bounding box of the pixels that `match` accepts, within `area`.
std::optional<Rect> boxOf(const Picture& picture, const Rect& area, const std::function<bool(std::uint32_t)>& match) {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
  for (std::int64_t y = area.y; y < area.bottom(); ++y)
    for (std::int64_t x = area.x; x < area.right(); ++x)
      if (match(picture.at(x, y))) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

// The part of the window left of the painted display (the window may reach onto it).
Rect besides(const Rect& window, const Rect& painted) {
  Rect area = window;
  if (painted.x > window.x && painted.x < window.right()) area.width = painted.x - window.x;
  return area;
}

void click(const test::XorgServer& xorg, std::int64_t x, std::int64_t y, int button = 1, int count = 1) {
  xorg.run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
  std::this_thread::sleep_for(400ms);
  xorg.run("xdotool click --repeat " + std::to_string(count) + " --delay 120 " + std::to_string(button));
}

void keys(const test::XorgServer& xorg, const std::string& names) {
  xorg.run("xdotool key --delay 200 " + names);
}

// The virtual outputs that are on: name and geometry.
std::map<std::string, Rect> virtualOutputs(const test::XorgServer& xorg) {
  std::map<std::string, Rect> found;
  auto listed = xorg.run("xrandr");
  if (listed.exitCode != 0) return found;
  static const std::regex line(R"((DUMMY[1-9][0-9]*) connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
  for (std::sregex_iterator it(listed.output.begin(), listed.output.end(), line), end; it != end; ++it)
    found[(*it)[1]] = {std::stoll((*it)[4]), std::stoll((*it)[5]), std::stoll((*it)[2]), std::stoll((*it)[3])};
  return found;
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

bool sharingListens() {
  return test::runCommand("ss -Hltn").output.find(":8378 ") != std::string::npos;
}

void savedDisplay(const test::AppProcess& app, const std::string& name, std::int64_t width, std::int64_t height) {
  VirtualDisplayConfiguration saved;
  test::DeterministicRandom random(7);
  saved.id = Uuid::random(random);
  saved.name = name;
  saved.width = width;
  saved.height = height;
  DisplayStore(DataFolder(app.dataFolder()), log::logger("store")).save({saved});
}

std::string savedFile(const test::AppProcess& app) {
  return test::readFile(app.dataFolder() / "displays.json");
}

void onThePage(const test::AppProcess& app) {
  std::filesystem::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json")
      << R"({"setupStep": "done", "requiresPairing": false, "mainSection": "displays"})";
}

// Right-clicks `at` and walks the card's menu with `walk` (keys).
void cardMenu(const test::XorgServer& xorg, std::int64_t x, std::int64_t y, const std::string& walk,
              const std::string& picture = {}) {
  click(xorg, x, y, 3);
  std::this_thread::sleep_for(600ms);
  if (!picture.empty()) grab(xorg, {x - 50, y - 50, 400, 300}, picture);
  keys(xorg, walk);
}

TEST(VirtualDisplaysPage, ACardsThumbnailAndMenuRetuneRenameReactivateAndRemoveItsDisplay) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  onThePage(app);
  savedDisplay(app, "Panel", 1024, 768);
  app.start({.arguments = {}, .display = xorg.display()});
  std::map<std::string, Rect> outputs;
  ASSERT_TRUE(test::eventually([&] { return (outputs = virtualOutputs(xorg)).size() == 1; }, 20s)) << app.log();
  const auto [output, bounds] = *outputs.begin();
  std::optional<Rect> main;
  ASSERT_TRUE(test::eventually([&] { return (main = window(xorg, "Virtual Displays.*", 1000)).has_value(); }, 20s))
      << xorg.run("xwininfo -root -tree").output << app.log();

  // The display shows red; within one round of thumbnails its card shows it too.
  test::PaintedWindow paint(
      xorg.display(), static_cast<std::int16_t>(bounds.x), static_cast<std::int16_t>(bounds.y),
      static_cast<std::uint16_t>(bounds.width), static_cast<std::uint16_t>(bounds.height),
      {{0, 0, static_cast<std::uint16_t>(bounds.width), static_cast<std::uint16_t>(bounds.height), 0xff0000}});
  std::optional<Rect> thumbnail;
  ASSERT_TRUE(test::eventually(
      [&] {
        thumbnail = (*main = mainWindow(xorg), boxOf(grab(xorg, *main), besides(*main, bounds), isRed));
        return thumbnail && thumbnail->width > 100;
      },
      8s))
      << "no red thumbnail";
  grab(xorg, (*main = mainWindow(xorg)), "app-virtual-displays-thumbnail");
  // The thumbnail has the display's shape.
  EXPECT_NEAR(static_cast<double>(thumbnail->width) / thumbnail->height, 1024.0 / 768.0, 0.05);

  // Refresh Rate ▸ 120 Hz: the output's mode runs at 120.
  cardMenu(xorg, thumbnail->centreX(), thumbnail->centreY(), "Down Down Right Down Return");
  EXPECT_TRUE(test::eventually([&] { return currentRate(xorg, output).starts_with("120"); }, 15s))
      << xorg.run("xrandr").output << app.log();
  EXPECT_NE(savedFile(app).find("120"), std::string::npos) << savedFile(app);

  // Rename…: the name is saved and the display is back on after its restart.
  std::optional<Rect> rebuilt;
  ASSERT_TRUE(test::eventually(
      [&] {
        rebuilt = (*main = mainWindow(xorg), boxOf(grab(xorg, *main), besides(*main, bounds), isRed));
        return rebuilt.has_value();
      },
      10s));
  cardMenu(xorg, rebuilt->centreX(), rebuilt->centreY(), "Down Return");
  ASSERT_TRUE(test::eventually([&] { return window(xorg, "Rename Display.*").has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  std::this_thread::sleep_for(300ms);
  keys(xorg, "ctrl+a");
  xorg.run("xdotool type --delay 40 ' Studio '");
  keys(xorg, "Return");
  EXPECT_TRUE(test::eventually([&] { return savedFile(app).find("\"Studio\"") != std::string::npos; }, 15s))
      << savedFile(app) << app.log();
  EXPECT_TRUE(test::eventually([&] { return virtualOutputs(xorg).size() == 1; }, 15s)) << xorg.run("xrandr").output;
  // Back to the main window, on an empty part of the page.
  *main = mainWindow(xorg);
  click(xorg, main->x + 700, main->y + 600);

  // Switched off behind the application's back, then the card's "Reactivate Display" button.
  outputs = virtualOutputs(xorg);
  ASSERT_EQ(outputs.size(), 1u);
  const std::string live = outputs.begin()->first;
  xorg.run("xrandr --output " + live + " --off");
  ASSERT_TRUE(test::eventually([&] { return virtualOutputs(xorg).empty(); }, 10s));
  // The card turns inactive (and the map goes, one screen being left): its "Reactivate Display" button.
  std::optional<Rect> reactivate;
  // The pointer off the card, whose border takes the accent while the pointer is over it.
  *main = mainWindow(xorg);
  xorg.run("xdotool mousemove " + std::to_string(main->x + 100) + " " + std::to_string(main->y + 650));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(test::eventually(
      [&] {
        reactivate = (*main = mainWindow(xorg),
                      boxOf(grab(xorg, *main), {main->x + 230, main->y + 90, 600, main->height - 100}, isAccent));
        return reactivate && reactivate->width > 40;
      },
      10s));
  grab(xorg, (*main = mainWindow(xorg)), "app-virtual-displays-inactive");
  // The accent's lowest, leftmost part is the button (the picture's symbol above it is drawn in the accent
  // too): a click on its left end.
  click(xorg, reactivate->x + 20, reactivate->bottom() - 10);
  EXPECT_TRUE(test::eventually([&] { return virtualOutputs(xorg).size() == 1; }, 20s))
      << xorg.run("xrandr").output << xorg.run("xwininfo -root -tree | grep -i vellumar").output << app.log();
  grab(xorg, (*main = mainWindow(xorg)), "app-virtual-displays-reactivated");

  // Remove Studio from the card's menu: the output goes and the saved list is empty.
  const auto back = virtualOutputs(xorg);
  ASSERT_EQ(back.size(), 1u);
  const Rect backBounds = back.begin()->second;
  test::PaintedWindow repaint(
      xorg.display(), static_cast<std::int16_t>(backBounds.x), static_cast<std::int16_t>(backBounds.y),
      static_cast<std::uint16_t>(backBounds.width), static_cast<std::uint16_t>(backBounds.height),
      {{0, 0, static_cast<std::uint16_t>(backBounds.width), static_cast<std::uint16_t>(backBounds.height), 0xff0000}});
  ASSERT_TRUE(test::eventually(
      [&] {
        rebuilt = (*main = mainWindow(xorg), boxOf(grab(xorg, *main), besides(*main, backBounds), isRed));
        return rebuilt && rebuilt->width > 100;
      },
      10s));
  cardMenu(xorg, rebuilt->centreX(), rebuilt->centreY(), "Up Return", "app-card-menu-active");
  EXPECT_TRUE(test::eventually([&] { return virtualOutputs(xorg).empty(); }, 15s))
      << xorg.run("xrandr").output << app.log();
  EXPECT_TRUE(test::eventually([&] { return savedFile(app).find("Studio") == std::string::npos; }, 10s))
      << savedFile(app);
  grab(xorg, (*main = mainWindow(xorg)), "app-virtual-displays-removed");
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// The "Add Display…" button: the first dark pixels right of the middle of the toolbar (its plus sign).
std::optional<std::pair<std::int64_t, std::int64_t>> addDisplayButton(const test::XorgServer& xorg, const Rect& main) {
  const auto picture = grab(xorg, main);
  // Below the window's own menu bar, in the toolbar's middle rows.
  for (std::int64_t y = main.y + 30; y < main.y + 60; ++y)
    for (std::int64_t x = main.x + main.width / 2; x < main.right() - 60; ++x)
      if (isText(picture.at(x, y))) return std::make_pair(x + 30, y);
  return std::nullopt;
}

// The middle of the text clusters on one row, right to left: buttons at the foot of a sheet.
std::vector<std::int64_t> textClusters(const Picture& picture, std::int64_t y, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> clusters;
  std::int64_t end = -1, start = -1, gap = 0;
  for (std::int64_t x = to; x >= from; --x) {
    bool text = false;
    for (std::int64_t dy = -3; dy <= 3 && !text; ++dy) text = isText(picture.at(x, y + dy));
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
  onThePage(app);
  app.start({.arguments = {}, .display = xorg.display()});
  std::optional<Rect> main;
  ASSERT_TRUE(test::eventually([&] { return (main = window(xorg, "Virtual Displays.*", 1000)).has_value(); }, 20s))
      << app.log();
  ASSERT_TRUE(test::eventually(sharingListens, 20s)) << app.log();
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
  std::this_thread::sleep_for(1s);
  *main = mainWindow(xorg);
  const auto button = addDisplayButton(xorg, *main);
  ASSERT_TRUE(button);
  click(xorg, button->first, button->second);
  std::optional<Rect> sheet;
  ASSERT_TRUE(test::eventually([&] { return (sheet = window(xorg, "Add Display.*")).has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  std::this_thread::sleep_for(500ms);
  const auto sheetPicture = grab(xorg, *sheet, "app-new-display-sheet");
  const auto firstTile = boxOf(sheetPicture, {sheet->x, sheet->y + 120, sheet->width / 4, 200}, isAccent);
  ASSERT_TRUE(firstTile) << "no preset tile";
  click(xorg, firstTile->centreX(), firstTile->centreY());
  std::map<std::string, Rect> outputs;
  ASSERT_TRUE(test::eventually([&] { return (outputs = virtualOutputs(xorg)).size() == 1; }, 20s))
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
  click(xorg, button->first, button->second);
  ASSERT_TRUE(test::eventually([&] { return (sheet = window(xorg, "Add Display.*")).has_value(); }, 10s));
  std::this_thread::sleep_for(500ms);
  const auto footer = grab(xorg, *sheet);
  const auto buttons = textClusters(footer, sheet->bottom() - 38, sheet->x + sheet->width / 2, sheet->right() - 10);
  ASSERT_GE(buttons.size(), 2u) << "no buttons at the foot of the sheet";
  click(xorg, buttons[1], sheet->bottom() - 38);
  ASSERT_TRUE(test::eventually([&] { return window(xorg, "Custom Size.*").has_value(); }, 10s))
      << xorg.run("xwininfo -root -tree").output;
  std::this_thread::sleep_for(300ms);
  keys(xorg, "Return");
  ASSERT_TRUE(test::eventually([&] { return (outputs = virtualOutputs(xorg)).size() == 2; }, 20s))
      << xorg.run("xrandr").output << app.log();
  bool fullHD = false;
  for (const auto& [name, frame] : outputs) fullHD = fullHD || (frame.width == 1920 && frame.height == 1080);
  EXPECT_TRUE(fullHD) << xorg.run("xrandr").output;

  // The map: the left virtual tile dragged to the right edge of the other.
  std::this_thread::sleep_for(1500ms);
  const auto page = grab(xorg, (*main = mainWindow(xorg)), "app-virtual-displays-two");
  // Under the card's title (whose symbol is in the accent too), above the display cards.
  const Rect mapArea{main->x + 230, main->y + 195, main->width - 240, 200};
  const auto tiles = boxOf(page, mapArea, isTile);
  ASSERT_TRUE(tiles) << "no virtual tiles on the map";
  // Along the middle row of the tiles: two runs of accent pixels.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  const std::int64_t row = tiles->y + 12;
  for (std::int64_t x = tiles->x; x <= tiles->right(); ++x) {
    const bool accent = isTile(page.at(x, row));
    if (accent && (runs.empty() || x > runs.back().second + 1)) runs.push_back({x, x});
    if (accent) runs.back().second = x;
  }
  ASSERT_EQ(runs.size(), 2u) << "tiles along row " << row;
  std::vector<std::pair<std::string, Rect>> byX(outputs.begin(), outputs.end());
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
        const auto now = virtualOutputs(xorg);
        return now.contains(moved) && now.contains(staying) && now.at(moved).x == now.at(staying).right();
      },
      10s))
      << xorg.run("xrandr --listmonitors").output << app.log();
  const auto monitors = xorg.run("xrandr --listmonitors").output;
  std::cout << monitors;

  // The preview of the 1920 × 1080 display, painted red: red at its centre, and its figures.
  const auto now = virtualOutputs(xorg);
  std::string target;
  for (const auto& [name, frame] : now)
    if (frame.width == 1920) target = name;
  ASSERT_FALSE(target.empty());
  const auto bounds = now.at(target);
  test::PaintedWindow paint(xorg.display(), static_cast<std::int16_t>(bounds.x), static_cast<std::int16_t>(bounds.y),
                            1920, 1080, {{0, 0, 1920, 1080, 0xff0000}});
  std::optional<Rect> thumbnail;
  ASSERT_TRUE(test::eventually(
      [&] {
        thumbnail = (*main = mainWindow(xorg), boxOf(grab(xorg, *main), besides(*main, bounds), isRed));
        return thumbnail && thumbnail->width > 100;
      },
      8s));
  click(xorg, thumbnail->centreX(), thumbnail->centreY(), 1, 2);
  // The preview window opens at its default size.
  std::optional<Rect> preview;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& [id, frame] : appWindows(xorg, ".*"))
          if (frame.width == 960 && frame.height == 540) preview = frame;
        return preview.has_value();
      },
      10s))
      << xorg.run("xwininfo -root -tree").output;
  ASSERT_TRUE(app.waitFor("shows 1920 \u00d7 1080", 10s, true)) << app.log();
  const auto shot = grab(xorg, *preview, "app-capture-preview");
  EXPECT_TRUE(isRed(shot.at(preview->centreX(), preview->y + (preview->height - 30) / 2)))
      << std::hex << shot.at(preview->centreX(), preview->centreY());
  // The strip under the picture: the window's light colour with the figures written on it.
  int light = 0, dark = 0;
  for (std::int64_t x = preview->x + 4; x < preview->x + 300; ++x)
    for (std::int64_t y = preview->bottom() - 20; y < preview->bottom() - 2; ++y) {
      const auto p = shot.at(x, y);
      if (red(p) + green(p) + blue(p) > 600) ++light;
      if (red(p) + green(p) + blue(p) < 400) ++dark;
    }
  EXPECT_GT(light, 2000);
  EXPECT_GT(dark, 50);
  // Closing it gives the capture back.
  xorg.run("xdotool mousemove " + std::to_string(preview->centreX()) + " " + std::to_string(preview->centreY()) +
           " click 1 sleep 0.3 key ctrl+w");
  EXPECT_TRUE(app.waitFor("its capture was given back", 10s, true)) << app.log();

  viewer.reset();
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

}  // namespace
}  // namespace jx
