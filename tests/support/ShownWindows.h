#pragma once
// The application's shown top-level windows on a private X server, found as a user's tools see them (xdotool,
// xwininfo), and whether what they show has been drawn, for end-to-end tests that click into the real application.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/DisplayServices.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx::test {

struct ShownWindow {
  std::string id;
  DisplayRect frame;  // on the root window
};

// The application's shown top-level windows whose titles match the regular expression `title`.
inline std::vector<ShownWindow> shownWindows(const XorgServer& xorg, const std::string& title) {
  std::vector<ShownWindow> found;
  std::istringstream ids(xorg.run("xdotool search --onlyvisible --classname vellumar-redozo").output);
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    const auto info = xorg.run("xwininfo -id " + id).output;
    std::smatch name;
    if (!std::regex_search(info, name, std::regex(R"re(Window id: 0x[0-9a-f]+ "([^"]*)")re")) ||
        !std::regex_match(name[1].str(), std::regex(title)))
      continue;
    const auto value = [&](const std::string& label) -> std::int64_t {
      std::smatch number;
      if (!std::regex_search(info, number, std::regex(label + R"(:\s+(-?\d+))"))) return 0;
      return std::stoll(number[1]);
    };
    found.push_back(
        {id, {value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")}});
  }
  return found;
}

// Every viewable window of the application, named or not (menus and tray icons have no title), as the X server's
// tree lists them.
inline std::vector<ShownWindow> viewableWindows(const XorgServer& xorg) {
  static const std::regex line(
      R"re((0x[0-9a-f]+) .*\("vellumar-redozo" [^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::vector<ShownWindow> shown;
  std::istringstream lines(xorg.run("xwininfo -root -tree").output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch found;
    if (!std::regex_search(text, found, line)) continue;
    if (xorg.run("xwininfo -id " + found[1].str()).output.find("IsViewable") == std::string::npos) continue;
    shown.push_back(
        {found[1].str(), {std::stoll(found[4]), std::stoll(found[5]), std::stoll(found[2]), std::stoll(found[3])}});
  }
  return shown;
}

// A popped-up menu: a viewable window of ours, taller than wide, many items high.
inline std::optional<ShownWindow> poppedMenu(const XorgServer& xorg) {
  for (const auto& window : viewableWindows(xorg))
    if (window.frame.height > 150 && window.frame.height > window.frame.width) return window;
  return std::nullopt;
}

// Checks `holds` (a look at the X server's windows, which takes a few commands) every 100 ms until it holds or
// `limit` passes; whether it holds.
inline bool pollWindows(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Waits until what the screen shows at `frame` (on the root window) is drawn and has stopped changing: more than
// one colour, the same on two looks in a row (a menu's items laid out, a dialog's controls painted). False when it
// did not settle within `limit`.
inline bool settledOnScreen(const XorgServer& xorg, const DisplayRect& frame,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  if (!grabber) return false;
  std::vector<std::uint32_t> last;
  return pollWindows(
      [&] {
        auto view = (*grabber)->grab(frame);
        if (!view) return false;
        std::vector<std::uint32_t> pixels;
        pixels.reserve(static_cast<std::size_t>(view->width) * static_cast<std::size_t>(view->height));
        for (int y = 0; y < view->height; ++y)
          for (int x = 0; x < view->width; ++x) pixels.push_back(view->pixel(x, y));
        const bool drawn = std::any_of(pixels.begin(), pixels.end(), [&](auto pixel) { return pixel != pixels[0]; });
        const bool same = pixels == last;
        last = std::move(pixels);
        return drawn && same;
      },
      limit);
}

// Waits until the main window's pages are drawn: the sidebar's grey, left of the pages' lighter background.
inline bool pagesDrawn(const XorgServer& xorg, const DisplayRect& window,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  if (!grabber) return false;
  const auto at = [&](std::int64_t x) -> std::optional<std::uint32_t> {
    auto spot = (*grabber)->grab({window.x + x, window.y + 600, 1, 1});
    if (!spot) return std::nullopt;
    return spot->pixel(0, 0);
  };
  return pollWindows(
      [&] {
        const auto sidebar = at(100), page = at(700);
        return sidebar && page && (*sidebar & 0xff) < (*page & 0xff);
      },
      limit);
}

// Asks a window (its id in hex or decimal) to close as a window manager's close button does (WM_DELETE_WINDOW).
inline void closeAsTheWindowManagerDoes(const test::XorgServer& xorg, const std::string& window) {
  const std::string script = R"py(
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
w = int(sys.argv[1], 0)
class Message(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
m = Message()
m.type = 33
m.window = w
m.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
m.format = 32
m.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, w, 0, 0, ctypes.byref(m))
x.XFlush(d)
)py";
  const auto file = test::testOutputFolder() / "close-window.py";
  std::ofstream(file) << script;
  xorg.run("python3 " + file.string() + " " + window);
}

}  // namespace jx::test
