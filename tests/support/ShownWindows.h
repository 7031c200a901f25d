#pragma once
// The application's shown top-level windows on a private X server, found as a user's tools see them (xdotool,
// xwininfo), for end-to-end tests that click into the real application.

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/x11/DisplayServices.h"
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

}  // namespace jx::test
