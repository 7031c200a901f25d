#include <gtest/gtest.h>

#include "support/XorgServer.h"

namespace jx {
namespace {

TEST(XorgServer, StartsWithTheDummyOutputsAndStops) {
  auto server = std::make_unique<test::XorgServer>();
  ASSERT_TRUE(server->isRunning());
  auto randr = server->run("xrandr --query");
  ASSERT_EQ(randr.exitCode, 0) << randr.output;
  EXPECT_NE(randr.output.find("DUMMY0 connected primary"), std::string::npos) << randr.output;
  EXPECT_NE(randr.output.find("DUMMY15 disconnected"), std::string::npos) << randr.output;
  auto extensions = server->run("xdpyinfo -queryExtensions");
  for (const char* name : {"MIT-SHM", "RANDR", "XFIXES", "XTEST", "DAMAGE"})
    EXPECT_NE(extensions.output.find(name), std::string::npos) << name;

  int pid = server->pid();
  server.reset();
  // Only the process is checked: a server of a parallel test may take the freed display number at once.
  EXPECT_FALSE(test::processAlive(pid));
}

TEST(XorgServer, TwoServersRunSideBySide) {
  test::XorgServer a;
  test::XorgServer b;
  EXPECT_NE(a.display(), b.display());
  EXPECT_EQ(a.run("xrandr --output DUMMY0 --mode 1024x768").exitCode, 0);
  EXPECT_NE(b.run("xrandr --query").output.find("current 2048 x 1536"), std::string::npos);
}

}  // namespace
}  // namespace jx
