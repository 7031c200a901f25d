/*
 * Drives a private X server from outside with xdotool, xwininfo and xrandr, and reads the result
 * back as pixels and windows. Rectangles and points are in root window coordinates, so a box found
 * by boxOf in a grabbed picture can go straight to click or drag. Failures are recorded without
 * stopping the test, so callers may get an empty result and must check it. The functions at the
 * end write the display and settings files that the application reads from its own folders.
 */
#include "support/DesktopDriving.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "displays/DisplayStore.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "support/BoundingBox.h"
#include "support/TestSupport.h"

namespace jx::test {

using namespace std::chrono_literals;

// The image is allocated before the grabber opens, so a failed open still returns a picture of the
// requested size, with the test already marked as failed.
ScreenPicture grab(const XorgServer& xorg, const DisplayRect& frame, const std::string& name) {
  ScreenPicture picture{
      frame, std::make_shared<media::BgraImage>(static_cast<int>(frame.width), static_cast<int>(frame.height))};
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  EXPECT_TRUE(grabber);
  if (!grabber) return picture;
  EXPECT_TRUE((*grabber)->grabInto(frame, picture.image->view()));
  if (!name.empty()) {
    const auto file = testOutputFolder() / (name + ".png");
    EXPECT_TRUE(media::writePng(file, picture.image->view())) << file;
    std::cout << name << ": " << file.string() << "\n";
  }
  return picture;
}

// The size is asked for on each call, so a root window resized by a mode change is grabbed whole.
ScreenPicture grabScreen(const XorgServer& xorg, const std::string& name) {
  const auto root = xorg.run("xwininfo -root").output;
  std::smatch width, height;
  EXPECT_TRUE(std::regex_search(root, width, std::regex(R"(Width: (\d+))")) &&
              std::regex_search(root, height, std::regex(R"(Height: (\d+))")))
      << root;
  // This picture has no image, so at() must not be called on it.
  if (width.empty() || height.empty()) return {};
  return grab(xorg, {0, 0, std::stoll(width[1]), std::stoll(height[1])}, name);
}

std::optional<DisplayRect> boxOf(const ScreenPicture& picture, const DisplayRect& area,
                                 const std::function<bool(std::uint32_t)>& match) {
  // The lambda gets root coordinates and at() subtracts the frame's origin: with a frame at x =
  // 100, root x 130 reads image column 30.
  return boundingBox(area, [&](std::int64_t x, std::int64_t y) { return match(picture.at(x, y)); });
}

void click(const XorgServer& xorg, std::int64_t x, std::int64_t y, int button, int count) {
  // With --sync the click waits until the pointer has arrived. Repeated clicks come 120 ms apart.
  xorg.run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click --repeat " +
           std::to_string(count) + " --delay 120 " + std::to_string(button));
}

void drag(const XorgServer& xorg, std::int64_t x, std::int64_t y, std::int64_t dx, std::int64_t dy) {
  xorg.run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  // Each position is worked out from the start point, multiplying before dividing, so rounding
  // does not add up. With dx = 100 the first step is at 8 and the twelfth at exactly 100; adding
  // 100 / 12 twelve times would end at 96.
  for (int step = 1; step <= 12; ++step)
    xorg.run("xdotool mousemove --sync " + std::to_string(x + dx * step / 12) + " " +
             std::to_string(y + dy * step / 12));
  xorg.run("xdotool mouseup 1");
}

std::optional<ShownWindow> contextMenu(const XorgServer& xorg, std::int64_t x, std::int64_t y) {
  // Must be taken before the click: newWindow recognises the menu as the window whose id is not in
  // this list.
  const auto before = shownWindows(xorg, ".*");
  click(xorg, x, y, 3);
  std::optional<ShownWindow> menu;
  // Each poll overwrites menu, so after a timeout it holds the empty result of the last look.
  eventually([&] { return (menu = newWindow(xorg, before)).has_value(); }, 10s);
  return menu;
}

std::map<std::string, DisplayRect> outputsOn(const XorgServer& xorg) {
  // xrandr may fail while the application changes a mode under it: ask again.
  CommandResult listed;
  eventually([&] { return (listed = xorg.run("xrandr")).exitCode == 0; }, 5s);
  std::map<std::string, DisplayRect> found;
  // An empty map can therefore mean that xrandr kept failing for 5 s, not just that no output is
  // on.
  if (listed.exitCode != 0) return found;
  // An output that is connected but off has no geometry and does not match. "DUMMY1 connected
  // 1920x1080+1280+0" captures size before position, so the groups are reordered into {1280, 0,
  // 1920, 1080}.
  static const std::regex line(R"((DUMMY[0-9]+) connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
  for (std::sregex_iterator it(listed.output.begin(), listed.output.end(), line), end; it != end; ++it)
    found[(*it)[1]] = {std::stoll((*it)[4]), std::stoll((*it)[5]), std::stoll((*it)[2]), std::stoll((*it)[3])};
  return found;
}

std::map<std::string, DisplayRect> virtualOutputs(const XorgServer& xorg) {
  auto found = outputsOn(xorg);
  found.erase("DUMMY0");
  return found;
}

std::unique_ptr<PaintedWindow> paint(const XorgServer& xorg, const DisplayRect& bounds, std::uint32_t rgb) {
  // X carries sizes as unsigned and positions as signed 16-bit numbers, so bounds must fit those
  // ranges. The painted area starts at 0, 0 because it is relative to the window, not the root.
  const auto width = static_cast<std::uint16_t>(bounds.width), height = static_cast<std::uint16_t>(bounds.height);
  return std::make_unique<PaintedWindow>(xorg.display(), static_cast<std::int16_t>(bounds.x),
                                         static_cast<std::int16_t>(bounds.y), width, height,
                                         std::vector<PaintedArea>{{0, 0, width, height, rgb}});
}

Uuid seededUuid(std::uint64_t seed) {
  DeterministicRandom random(seed);
  return Uuid::random(random);
}

VirtualDisplayConfiguration saveDisplay(const AppProcess& app, const std::string& name, std::int64_t width,
                                        std::int64_t height, const Uuid& id) {
  VirtualDisplayConfiguration saved;
  saved.id = id;
  saved.name = name;
  saved.width = width;
  saved.height = height;
  DisplayStore(DataFolder(app.dataFolder()), log::logger("store")).save({saved});
  return saved;
}

void openOnTheDisplaysPage(const AppProcess& app) {
  // An ofstream does not create missing folders; without this the settings would silently not be
  // written.
  std::filesystem::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json")
      << R"({"setupStep": "done", "requiresPairing": false, "mainSection": "displays"})";
}

}  // namespace jx::test
