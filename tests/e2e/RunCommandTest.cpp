// The run command as a user on a machine without a screen starts it: no DISPLAY, so it starts a private Xorg
// and runs the application headless on it, which prints the pairing code and serves the viewer page.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, WithoutADisplayItRunsHeadlessOnAPrivateXorgPrintsTheCodeAndServesThePage) {
  // The ports are fixed: the run gets a network of its own.
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  test::AppProcess run;
  run.start({.arguments = {}, .display = "", .throughRunCommand = true});
  ASSERT_TRUE(run.waitFor("run: no screen to show windows on", 30s)) << run.output() << run.log();
  const auto code = run.pairingCode(30s);
  ASSERT_TRUE(code) << run.output() << run.log();
  EXPECT_TRUE(run.waitFor("Viewer page: http://127.0.0.1:8377/", 10s)) << run.output();

  const auto output = run.output();
  std::smatch display;
  ASSERT_TRUE(std::regex_search(output, display, std::regex("headless on a private Xorg \\(display (:[0-9]+)\\)")))
      << output;
  EXPECT_NE(output.find("scripts/run --windows"), std::string::npos) << "names the flag for windows: " << output;
  EXPECT_EQ(output.find("with windows"), std::string::npos) << output;
  EXPECT_NE(run.log().find("headless"), std::string::npos) << run.log();

  auto page = test::runCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8377/");
  EXPECT_EQ(page.output, "200");
  EXPECT_EQ(test::runCommand("curl -s --max-time 5 http://127.0.0.1:8377/health").output, "ok");

  EXPECT_EQ(run.stop(SIGTERM, 15s), 0) << run.output() << run.log();
  // The run took its private Xorg down with it.
  EXPECT_TRUE(test::eventually(
      [&] { return test::runCommand("xrandr --display " + display[1].str() + " --current").exitCode != 0; }, 10s))
      << "the private Xorg on " << display[1].str() << " still answers";
}

}  // namespace
}  // namespace jx
