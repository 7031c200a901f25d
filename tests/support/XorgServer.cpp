/*
 * Starts a private X server through a script, runs commands such as xrandr against it, and stops
 * it again. The constructor reads the display number and process id from the script's output;
 * run() sets that display for each command, and the xrandr helpers go through run(). pid_ tells
 * whether there is a server to stop: it is positive after a start and -1 once stop() has run.
 */
#include "support/XorgServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace jx::test {

namespace {
std::string script() { return shellQuote((sourceDir() / "scripts" / "xorg-dummy").string()); }
}  // namespace

XorgServer::XorgServer() : XorgServer(std::vector<std::string>{}) {}

XorgServer::XorgServer(const std::vector<std::string>& xorgArguments) {
  std::string command = script() + " start " + shellQuote(logFolder_.path().string());
  for (const auto& argument : xorgArguments) command += " " + shellQuote(argument);
  auto started = runCommand(command);
  std::istringstream words(started.output);
  int number = -1;
  // The output has to begin with the display number and then the process id: "7 4242" gives
  // display ":7" and pid 4242.
  if (started.exitCode != 0 || !(words >> number >> pid_))
    throw std::runtime_error("the private X server did not start: " + started.output);
  display_ = ":" + std::to_string(number);
}

XorgServer::~XorgServer() { stop(); }

XorgServer& XorgServer::shared() {
  static std::unique_ptr<XorgServer> server = std::make_unique<XorgServer>();
  return *server;
}

std::string XorgServer::unusedDisplay() {
  for (int number = 999; number > 900; --number)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) return ":" + std::to_string(number);
  throw std::runtime_error("every display number from 901 to 999 is in use");
}

bool XorgServer::isRunning() const { return pid_ > 0 && processAlive(pid_); }

CommandResult XorgServer::run(const std::string& command) const {
  return runCommand("DISPLAY=" + display_ + " " + command);
}

std::string XorgServer::xrandr(const std::string& arguments) const {
  auto result = run("xrandr " + arguments);
  if (result.exitCode != 0) ADD_FAILURE() << "xrandr " << arguments << ": " << result.output;
  return result.output;
}

bool XorgServer::addSecondScreen720() const {
  // The order matters: a mode must exist before an output can take it, and belong to the output
  // before it can be selected. 74.25 MHz / (1650 * 750) makes it 60 Hz.
  for (const char* arguments :
       {"--newmode jx-test-720 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync",
        "--addmode DUMMY1 jx-test-720", "--output DUMMY1 --mode jx-test-720 --right-of DUMMY0"}) {
    auto result = run(std::string("xrandr ") + arguments);
    if (result.exitCode != 0) {
      ADD_FAILURE() << "xrandr " << arguments << ": " << result.output;
      return false;
    }
  }
  return true;
}

std::string XorgServer::outline() const {
  std::string verbose = xrandr("--verbose");
  bool traces = verbose.find("jx-") != std::string::npos || verbose.find("JX_") != std::string::npos;
  std::string current = xrandr("--current");
  return current.substr(0, current.find('\n')) + "\n" + xrandr("--listmonitors") +
         (traces ? "modes or properties of virtual displays remain\n" : "");
}

std::string XorgServer::verboseOutput(const std::string& outputName) const {
  std::string verbose = xrandr("--verbose");
  // The newline and the space pin the whole name at a line start, so DUMMY1 does not match
  // DUMMY10. The search for the end starts one further on, or it would find this same heading.
  auto start = verbose.find("\n" + outputName + " ");
  if (start == std::string::npos) return {};
  auto end = verbose.find("\nDUMMY", start + 1);
  return verbose.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string XorgServer::logText() const {
  std::ifstream in(logFolder_.path() / "Xorg.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void XorgServer::stop() {
  if (pid_ <= 0) return;
  runCommand(script() + " stop " + std::to_string(pid_));
  // Makes a later stop() do nothing, as when the destructor follows an explicit call.
  pid_ = -1;
}

}  // namespace jx::test
