#pragma once
// A private Xorg with the dummy driver for tests that need X, started by scripts/xorg-dummy.

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace jx::test {

class XorgServer {
 public:
  // Starts a server on a free display number and waits until it answers; throws when it cannot.
  XorgServer();
  // The same with further arguments for Xorg, e.g. {"-extension", "MIT-SHM"} for a server without it.
  explicit XorgServer(const std::vector<std::string>& xorgArguments);
  ~XorgServer();
  XorgServer(const XorgServer&) = delete;
  XorgServer& operator=(const XorgServer&) = delete;

  // One server per test process, started on first use and stopped at exit.
  static XorgServer& shared();
  // A display name no server listens on (":N" without a socket), for tests of "no display".
  static std::string unusedDisplay();

  // ":N"
  const std::string& display() const { return display_; }
  int pid() const { return pid_; }
  bool isRunning() const;
  // Runs a command with DISPLAY set to this server.
  CommandResult run(const std::string& command) const;
  std::string logText() const;

  // `xrandr ARGUMENTS` on this server; its output. A failing xrandr fails the test.
  std::string xrandr(const std::string& arguments) const;
  // Turns DUMMY1 on at 1280x720 right of DUMMY0 (at 2048,0), as a second screen; false (and the test failed)
  // when xrandr refuses.
  bool addSecondScreen720() const;
  // What any client sees of the display configuration: the screen line and the monitors, plus a last line
  // while an output still carries a mode ("jx-...") or property ("JX_...") of the system's virtual
  // displays. Equal outlines before and after mean nothing was left behind.
  std::string outline() const;
  // The `xrandr --verbose` block of one output; empty when there is none.
  std::string verboseOutput(const std::string& outputName) const;
  void stop();

 private:
  TempFolder logFolder_;
  std::string display_;
  int pid_ = -1;
};

}  // namespace jx::test
