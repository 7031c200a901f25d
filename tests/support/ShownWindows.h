#pragma once
// The application's shown top-level windows on a private X server, found as a user's tools see them (xdotool,
// xwininfo), for end-to-end tests that click into the real application.

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/x11/DisplayServices.h"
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
