/*
 * Starts desktop programs in the background through the X server's shell, then polls the server
 * until a window or property proves that they are ready. The start functions return an object that
 * owns the process, or null after recording a failure, so a caller must keep the object for as
 * long as it needs the program. The tray icon and its menu are found by looking through the
 * windows on the server.
 */
#include "support/DesktopPrograms.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <regex>

#include "support/DesktopDriving.h"
#include "support/TestSupport.h"

namespace jx::test {

using namespace std::chrono_literals;

DesktopProgram::DesktopProgram(const XorgServer& xorg, const std::string& command) {
  // The program's own output is discarded so that the captured text is just the process id printed
  // by echo, which stoi can parse.
  const auto started = xorg.run(command + " >/dev/null 2>&1 & echo $!");
  pid_ = std::stoi(started.output);
}

DesktopProgram::~DesktopProgram() {
  // The exit is not waited for, so the program's windows may outlast the object for a moment.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

std::optional<DisplayRect> trayPanel(const XorgServer& xorg) {
  // xwininfo prints the size with a position relative to the parent, then the position on the
  // root. For "200x32+0+0  +1080+0" the \S* skips the first position, and the result is {1080, 0,
  // 200, 32}.
  static const std::regex line(R"re("panel": \("panel" "trayer"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+))re");
  const auto tree = xorg.run("xwininfo -root -tree").output;
  std::smatch found;
  if (!std::regex_search(tree, found, line)) return std::nullopt;
  return DisplayRect{std::stoll(found[3]), std::stoll(found[4]), std::stoll(found[1]), std::stoll(found[2])};
}

std::unique_ptr<DesktopProgram> startTrayHost(const XorgServer& xorg, const std::string& align) {
  EXPECT_EQ(runCommand("command -v trayer").exitCode, 0) << "trayer is missing: run scripts/install-deps";
  auto tray = std::make_unique<DesktopProgram>(
      xorg, "trayer --edge top --align " + align +
                " --widthtype request --height 32 --SetDockType true --transparent false --tint 0xdddddd");
  // On a timeout the unique_ptr goes out of scope below and ends the tray again.
  if (eventually([&] { return trayPanel(xorg).has_value(); }, 10s)) return tray;
  ADD_FAILURE() << "trayer's panel never showed\n" << xorg.run("xwininfo -root -tree").output;
  return nullptr;
}

std::unique_ptr<DesktopProgram> startWindowManager(const XorgServer& xorg) {
  EXPECT_EQ(runCommand("command -v openbox").exitCode, 0) << "openbox is missing: run scripts/install-deps";
  auto manager = std::make_unique<DesktopProgram>(xorg, "openbox --sm-disable");
  // It names its check window on the root window once it manages the screen.
  if (eventually(
          [&] {
            // The text "window id #" is printed when the property holds a window; xprop's message
            // for a missing property lacks it.
            return xorg.run("xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id #") != std::string::npos;
          },
          15s))
    return manager;
  ADD_FAILURE() << "openbox never managed the screen";
  return nullptr;
}

std::optional<ShownWindow> trayIcon(const XorgServer& xorg) {
  for (const auto& shown : viewableWindows(xorg))
    if (shown.frame.width <= 64 && shown.frame.height <= 64) return shown;
  return std::nullopt;
}

bool within(const DisplayRect& inner, const DisplayRect& outer) {
  // Shared edges count as inside, so a rectangle lies within itself.
  return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

std::optional<ShownWindow> menuFromTrayIcon(const XorgServer& xorg) {
  std::optional<ShownWindow> menu;
  for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
    if (attempt > 0) std::cout << "no menu after a click on the icon: clicked again\n";
    // Looked up anew for each attempt, since the tray may have moved the icon since the last
    // click. A missing icon ends the search at once instead of using up the attempts.
    const auto icon = trayIcon(xorg);
    if (!icon) return std::nullopt;
    xorg.run("xdotool mousemove --sync " + std::to_string(centreX(icon->frame)) + " " +
             std::to_string(centreY(icon->frame)) + " click 1");
    // Three attempts of up to 5 s each give the menu about 15 s in all.
    pollWindows([&] { return (menu = poppedMenu(xorg)).has_value(); }, 5s);
  }
  return menu;
}

}  // namespace jx::test
