// The bridge on the RandR layer against the private Xorg of the dummy driver: displays made from saved
// configurations, termination by another client, and every failure code provoked for real.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "displays/JXVirtualDisplayBridge.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "platform/x11/RandrDisplays.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

// Drives the bridge end to end: a saved configuration becomes a descriptor, the bridge turns it
// into a handle, and xrandr, as a separate client, reads back or changes what the server really
// has. The server is one shared instance, while each test builds its own actor, RandR layer and
// bridge, in that order because the later members are constructed from the earlier ones. Outlines
// of the server taken before and after show whether anything stayed behind. The failures provoked
// are no server (1), an empty descriptor (2), no spare output (3) and modes that cannot be set
// (4).
class JXVirtualDisplayBridgeXorgTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  HeadlessMainActor actor;
  x11::RandrDisplays displays{actor, server.display()};
  JXVirtualDisplayBridge bridge{actor, displays};

  // Asks the layer afresh on each call, so a display that has gone off gives an empty string. The
  // list is kept in a local because the pointer found refers into it.
  std::string outputNameOf(const JXDisplayHandle& handle) {
    auto active = displays.activeDisplays();
    const DisplayInfo* display = findDisplay(active, handle.displayID());
    return display ? display->outputName : std::string();
  }
};

VirtualDisplayConfiguration configuration(const std::string& name, std::int64_t width, std::int64_t height,
                                          bool hiDPI) {
  VirtualDisplayConfiguration configuration;
  configuration.name = name;
  configuration.width = width;
  configuration.height = height;
  configuration.hiDPI = hiDPI;
  return configuration;
}

TEST_F(JXVirtualDisplayBridgeXorgTest, TwoSavedDisplaysComeUpWithTheirModesAndIdentityAndGoWithoutATrace) {
  std::string before = server.outline();
  auto standard = configuration("Virtual Display 1", 1920, 1080, false);
  auto retina = configuration("Virtual Display 2", 1280, 800, true);
  JXVirtualDisplayError error;
  auto first = bridge.createDisplayWithDescriptor(*standard.makeDescriptor(), &error);
  ASSERT_TRUE(first) << error.localizedDescription();
  auto second = bridge.createDisplayWithDescriptor(*retina.makeDescriptor(), &error);
  ASSERT_TRUE(second) << error.localizedDescription();

  // 110 points per inch: 1920 points are 443 mm; the Retina display has 2560x1600 pixels in 296x186 mm.
  std::string monitors = server.xrandr("--listmonitors");
  EXPECT_NE(monitors.find("Monitors: 3"), std::string::npos) << monitors;
  // xrandr prints width/mm x height/mm + x + y. The new displays line up to the right of DUMMY0,
  // which is 2048 wide here: the first starts at 2048, the second at 2048 + 1920 = 3968. Heights
  // follow the same density: 1080 points give 249 mm, 800 points 184.7, rounded to 185.
  EXPECT_NE(monitors.find(outputNameOf(*first) + " 1920/443x1080/249+2048+0"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find(outputNameOf(*second) + " 2560/296x1600/185+3968+0"), std::string::npos) << monitors;

  for (const auto& [handle, config] : {std::pair{first, standard}, std::pair{second, retina}}) {
    std::string verbose = server.verboseOutput(outputNameOf(*handle));
    auto identity = config.displayIdentity();
    // xrandr reads 32-bit values through Xlib's signed longs: a serial above 2^31 shows sign-extended.
    auto shown = [](std::uint32_t value) {
      // With 64-bit longs 0x80000001 becomes -2147483647 and prints as 18446744071562067969;
      // values below 2^31 print unchanged.
      return std::to_string(static_cast<unsigned long>(static_cast<long>(static_cast<std::int32_t>(value))));
    };
    for (const std::string& line :
         {"JX_NAME: " + config.name, std::string("JX_VENDOR: 19032"), "JX_PRODUCT: " + shown(identity.productNumber),
          "JX_SERIAL: " + shown(identity.serialNumber), fmt::format("JX_OWNER_PID: {}", ::getpid())})
      EXPECT_NE(verbose.find(line), std::string::npos) << line << " in " << verbose;
    std::string mode = config.hiDPI ? "2560x1600@60" : "1920x1080@60";
    // The mode name contains the output's name, and the trailing blank keeps a longer name from
    // matching. HiDPI doubles the points: 1280x800 becomes a mode of 2560x1600 pixels.
    EXPECT_NE(verbose.find("jx-" + outputNameOf(*handle) + "-" + mode + " "), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("*current"), std::string::npos);
  }

  // Two ways to end a display: invalidating a handle that is still held, and dropping the handle.
  // The copies made for the loop above are gone by now, so the reset really lets go.
  first->invalidate();
  second.reset();
  EXPECT_EQ(server.outline(), before);
}

TEST_F(JXVirtualDisplayBridgeXorgTest, AnOutsideSwitchOffRunsTheHandlerExactlyOnce) {
  auto handle = bridge.createDisplayWithDescriptor(*configuration("Side", 1280, 720, false).makeDescriptor());
  ASSERT_TRUE(handle);
  int calls = 0;
  handle->setTerminationHandler([&] { ++calls; });
  server.xrandr("--output " + outputNameOf(*handle) + " --off");
  ASSERT_TRUE(actor.runUntil([&] { return calls > 0; }, std::chrono::seconds(5)));
  // A further change after the switch-off gives a handler that is still armed a reason to run
  // again.
  server.xrandr("--output DUMMY0 --mode 1920x1080");
  // The condition is never true, so this runs the actor for the full half second, time in which a
  // second call would show up.
  actor.runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(calls, 1);
  // Being switched off from outside does not invalidate the handle; its owner still has to do
  // that, after which no output carries a JX_ property.
  EXPECT_TRUE(handle->isValid());
  handle->invalidate();
  EXPECT_EQ(server.xrandr("--verbose").find("JX_"), std::string::npos);
}

TEST_F(JXVirtualDisplayBridgeXorgTest, WithoutADisplayServerTheCodeIs1) {
  // The fixture's layer is connected to the running server, so this case needs a layer and a
  // bridge of its own.
  x11::RandrDisplays nowhere(actor, test::XorgServer::unusedDisplay());
  JXVirtualDisplayBridge lost(actor, nowhere);
  EXPECT_FALSE(lost.isAvailable());
  JXVirtualDisplayError error;
  EXPECT_FALSE(lost.createDisplayWithDescriptor(*configuration("None", 1280, 720, false).makeDescriptor(), &error));
  EXPECT_EQ(error.code, 1);
}

TEST_F(JXVirtualDisplayBridgeXorgTest, CodesTwoToFourLeaveTheServerAsItWas) {
  ASSERT_TRUE(bridge.isAvailable());
  std::string before = server.outline();
  auto attempt = [&](const JXDisplayDescriptor& descriptor) {
    // Starts at 0, so a code from 1 to 4 can only come from the bridge.
    JXVirtualDisplayError error{0};
    EXPECT_FALSE(bridge.createDisplayWithDescriptor(descriptor, &error));
    return error.code;
  };

  EXPECT_EQ(attempt(JXDisplayDescriptor{}), 2);
  EXPECT_EQ(server.outline(), before);

  // A 16000x16000 screen beside DUMMY0 needs more video memory than the server has.
  JXDisplayDescriptor huge = *configuration("Huge", 1920, 1080, false).makeDescriptor();
  // Only the modes are replaced; the rest of the descriptor stays as valid as in the successful
  // tests.
  huge.modes = {JXDisplayMode(16000, 16000, 60)};
  EXPECT_EQ(attempt(huge), 4);
  EXPECT_EQ(server.outline(), before);
  // A mode list whose second mode is impossible is rejected whole.
  JXDisplayDescriptor mixed = *configuration("Mixed", 1920, 1080, false).makeDescriptor();
  // The refresh rate of 0 is what makes this mode impossible; the 1920x1080 mode before it would
  // do on its own.
  mixed.modes.push_back(JXDisplayMode(1280, 720, 0));
  EXPECT_EQ(attempt(mixed), 4);
  EXPECT_EQ(server.outline(), before);

  // Another client uses every spare output.
  server.xrandr("--newmode taken 25.175 640 656 752 800 480 490 492 525");
  std::string previous = "DUMMY0";
  for (int n = 1; n <= 15; ++n) {
    std::string output = "DUMMY" + std::to_string(n);
    // RandR lets an output use a mode only after the mode has been added to it.
    server.xrandr("--addmode " + output + " taken");
    server.xrandr("--output " + output + " --mode taken --right-of " + previous);
    previous = output;
  }
  // The other client's outputs are part of the picture now, so the earlier outline no longer
  // serves as the baseline.
  std::string taken = server.outline();
  EXPECT_EQ(attempt(*configuration("No room", 1280, 720, false).makeDescriptor()), 3);
  EXPECT_EQ(server.outline(), taken);
}

}  // namespace
}  // namespace jx
