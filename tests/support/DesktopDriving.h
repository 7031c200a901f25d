#pragma once
// What end-to-end tests do to the application on the private X server as a user's tools would: pictures of the
// screen read by colour, pointer clicks, the outputs xrandr lists, windows painted over a display, and a saved
// virtual display for the application to bring back.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Uuid.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/DisplayServices.h"
#include "support/AppProcess.h"
#include "support/PaintedWindow.h"
#include "support/ShownWindows.h"
#include "support/XorgServer.h"

namespace jx::test {

// A part of the screen as grabbed, read by root coordinates.
struct ScreenPicture {
  DisplayRect frame;
  std::shared_ptr<media::BgraImage> image;
  std::uint32_t at(std::int64_t x, std::int64_t y) const {
    return image->pixel(static_cast<int>(x - frame.x), static_cast<int>(y - frame.y));
  }
};

// Grabs `frame` of the root window; with a name, also writes it as <name>.png to the test output folder.
ScreenPicture grab(const XorgServer& xorg, const DisplayRect& frame, const std::string& name = {});
// The whole root window, as a person at this X server sees it, the same way.
ScreenPicture grabScreen(const XorgServer& xorg, const std::string& name = {});

inline int red(std::uint32_t p) {
  return (p >> 16) & 0xff;
}
inline int green(std::uint32_t p) {
  return (p >> 8) & 0xff;
}
inline int blue(std::uint32_t p) {
  return p & 0xff;
}
// The accent gradient of a virtual display's tile on the arrangement map: blue clearly above red.
inline bool isAccentTile(std::uint32_t p) {
  return blue(p) > 150 && blue(p) > red(p) + 60 && red(p) < 100;
}
// The pure red of a window painted 0xff0000, as a thumbnail or a preview shows it.
inline bool isPaintedRed(std::uint32_t p) {
  return red(p) > 200 && green(p) < 60 && blue(p) < 60;
}
// Dark enough for text on the window's light background.
inline bool isText(std::uint32_t p) {
  return red(p) + green(p) + blue(p) < 240;
}

// The bounding box of the pixels that `match` accepts, within `area`.
std::optional<DisplayRect> boxOf(const ScreenPicture& picture, const DisplayRect& area,
                                 const std::function<bool(std::uint32_t)>& match);

inline std::int64_t centreX(const DisplayRect& r) {
  return r.x + r.width / 2;
}
inline std::int64_t centreY(const DisplayRect& r) {
  return r.y + r.height / 2;
}

// Moves the pointer to root x, y and clicks `button` `count` times there.
void click(const XorgServer& xorg, std::int64_t x, std::int64_t y, int button = 1, int count = 1);
// Presses the left button at root x, y, moves by dx, dy in twelve steps, as a hand drags, and lets go.
void drag(const XorgServer& xorg, std::int64_t x, std::int64_t y, std::int64_t dx, std::int64_t dy);

// The first of the application's shown windows whose title matches `title` that is at least `minimumWidth` wide.
inline std::optional<ShownWindow> shownWindow(const XorgServer& xorg, const std::string& title,
                                              std::int64_t minimumWidth = 0) {
  for (const auto& window : shownWindows(xorg, title))
    if (window.frame.width >= minimumWidth) return window;
  return std::nullopt;
}

// A window of ours that is not one of `known`: a menu that popped up, a dialog that opened.
inline std::optional<ShownWindow> newWindow(const XorgServer& xorg, const std::vector<ShownWindow>& known) {
  for (const auto& window : shownWindows(xorg, ".*")) {
    const bool seen =
        std::any_of(known.begin(), known.end(), [&](const ShownWindow& old) { return old.id == window.id; });
    if (!seen) return window;
  }
  return std::nullopt;
}

// The window has the keyboard focus: keys typed now go to it.
inline bool hasKeyboardFocus(const XorgServer& xorg, const ShownWindow& window) {
  return xorg.run("xdotool getwindowfocus").output.find(window.id) == 0;
}

// Right-clicks root x, y; the menu's window once it has popped up, nothing when none came within 10 s.
std::optional<ShownWindow> contextMenu(const XorgServer& xorg, std::int64_t x, std::int64_t y);

// The outputs that are on: name and geometry on the root window. DUMMY0 is the server's own screen.
std::map<std::string, DisplayRect> outputsOn(const XorgServer& xorg);
// Those of them that are virtual displays.
std::map<std::string, DisplayRect> virtualOutputs(const XorgServer& xorg);

// A window over all of `bounds` in one colour, which the display there then shows.
std::unique_ptr<PaintedWindow> paint(const XorgServer& xorg, const DisplayRect& bounds, std::uint32_t rgb);

// The id that DeterministicRandom(seed) gives first.
Uuid seededUuid(std::uint64_t seed);
// Saves one virtual display in the application's data folder, as an earlier run would have left it.
VirtualDisplayConfiguration saveDisplay(const AppProcess& app, const std::string& name, std::int64_t width,
                                        std::int64_t height, const Uuid& id);
// Settings with the setup done and no pairing asked for, under which the window opens on its Virtual Displays page.
void openOnTheDisplaysPage(const AppProcess& app);

}  // namespace jx::test
