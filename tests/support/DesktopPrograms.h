#pragma once
// Programs of a user's desktop on the private X server, for end-to-end tests of how the application lives with
// them: a tray host (trayer, an XEmbed system tray) and a window manager (Debian's openbox). Each is started as a
// user's session would start it and ends with its object.

#include <memory>
#include <optional>
#include <string>

#include "platform/x11/DisplayServices.h"
#include "support/ShownWindows.h"
#include "support/XorgServer.h"

namespace jx::test {

// A program started in the background on the X server; SIGTERM when it goes.
class DesktopProgram {
 public:
  DesktopProgram(const XorgServer& xorg, const std::string& command);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// trayer's panel along the top edge of the root window, at `align` ("left", "right"), once it shows; none (and
// the test failed, saying why) when trayer is missing or its panel never showed.
std::unique_ptr<DesktopProgram> startTrayHost(const XorgServer& xorg, const std::string& align);
// Where the tray host's panel is on the root window.
std::optional<DisplayRect> trayPanel(const XorgServer& xorg);
// openbox, once it says that it manages the screen; none (and the test failed) when it is missing or never did.
std::unique_ptr<DesktopProgram> startWindowManager(const XorgServer& xorg);

// The application's tray icon: a shown window of ours no larger than 64 × 64.
std::optional<ShownWindow> trayIcon(const XorgServer& xorg);
// Whether all of `inner` lies within `outer`.
bool within(const DisplayRect& inner, const DisplayRect& outer);
// Left-clicks the tray icon until the menu pops up, as a person would click again on an icon that did not answer
// (the tray may still be placing its panel when the icon first shows): the menu, or none after three clicks.
std::optional<ShownWindow> menuFromTrayIcon(const XorgServer& xorg);

}  // namespace jx::test
