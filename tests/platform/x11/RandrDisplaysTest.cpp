// The RandR display layer against the private Xorg of the dummy driver (DUMMY0 2048x1536 primary,
// DUMMY1..DUMMY15 spare). Each case runs in its own process with its own server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <fmt/format.h>

#include "platform/x11/RandrDisplays.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using x11::RandrDisplays;

// Each case builds its own RandrDisplays on the server, switches outputs on through it, then
// compares two views: what the layer answers and what xrandr, a separate client, reports. Change
// and termination callbacks arrive through the actor, so a case that expects one has to drive it
// with runUntil. The fixture's members outlive the locals of a case, so the actor is still there
// while outputs and layers are destroyed.
class RandrDisplaysTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  HeadlessMainActor actor;
};

// Vendor and serial are the same for all outputs made here; only name and product tell them apart.
// The fractional millimetres appear as 443 and 249 in xrandr's monitor list.
VirtualOutputDescription description(const std::string& name, std::uint32_t product = 0x87C1) {
  VirtualOutputDescription description;
  description.name = name;
  description.widthMillimeters = 443.35;
  description.heightMillimeters = 249.38;
  description.identity = {0x4A58, product, 0xBE3484B5};
  return description;
}

using Made = Expected<std::unique_ptr<VirtualOutput>, VirtualOutputFailure>;

// Made, and switched on with these modes.
::testing::AssertionResult on(const Made& output, const std::vector<VirtualModeRequest>& modes, bool hiDPI = false) {
  // Checked before the dereference below, so a case may pass in a creation result it has not
  // tested; the failure's message then ends up in the assertion's output.
  if (!output) return ::testing::AssertionFailure() << "not made: " << output.error().message;
  auto applied = (*output)->applyModes(modes, hiDPI);
  if (!applied) return ::testing::AssertionFailure() << "not on: " << applied.error().message;
  return ::testing::AssertionSuccess();
}

TEST_F(RandrDisplaysTest, SeesTheDummyScreenAsTheMainDisplay) {
  RandrDisplays displays(actor, server.display());
  EXPECT_TRUE(displays.isAvailable());
  auto active = displays.activeDisplays();
  ASSERT_EQ(active.size(), 1u);
  const auto& main = active[0];
  EXPECT_EQ(main.outputName, "DUMMY0");
  EXPECT_TRUE(main.isMain);
  EXPECT_FALSE(main.isVirtual);
  EXPECT_EQ(main.bounds, (DisplayRect{0, 0, 2048, 1536}));
  EXPECT_EQ(main.mode.pixelWidth, 2048);
  // RandR describes a mode by its dot clock and totals, so the rate is a quotient that need not be
  // 60 exactly.
  EXPECT_NEAR(main.mode.refreshRate, 60.0, 0.01);
  // The display number is the RandR output id xrandr shows.
  EXPECT_NE(server.verboseOutput("DUMMY0").find(fmt::format("Identifier: {:#x}", main.id)), std::string::npos);
  EXPECT_FALSE(displays.modes(main.id).empty());
}

TEST_F(RandrDisplaysTest, VirtualOutputsCarryTheirIdentityAndLeaveNoTrace) {
  RandrDisplays displays(actor, server.display());
  // Taken before the first output is made, to be compared once both are gone.
  std::string before = server.outline();
  {
    // The inner scope ends the two outputs while the layer lives on, so the comparison after it
    // tests what releasing an output undoes, not what closing the layer does.
    auto standard = displays.createVirtualOutput(description("Virtual Display 1"), {});
    ASSERT_TRUE(standard) << standard.error().message;
    auto retina = displays.createVirtualOutput(description("Virtual Display 2", 0x1235), {});
    ASSERT_TRUE(retina) << retina.error().message;
    ASSERT_TRUE(on(standard, {{1920, 1080, 59.94}}));
    // With hiDPI the requested sizes are logical and the pixels are doubled: 1280x800 becomes
    // 2560x1600 and 1024x640 becomes 2048x1280. The first mode in the list is the one switched on.
    ASSERT_TRUE(on(retina, {{1280, 800, 60}, {1024, 640, 60}}, true));

    auto active = displays.activeDisplays();
    ASSERT_EQ(active.size(), 3u);
    // The pointers lead into `active`, so that list must stay alive and unchanged while they are
    // used.
    const DisplayInfo* first = findDisplay(active, (*standard)->displayId());
    const DisplayInfo* second = findDisplay(active, (*retina)->displayId());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->isVirtual);
    EXPECT_EQ(first->name, "Virtual Display 1");
    EXPECT_EQ(first->identity, (DisplayIdentity{0x4A58, 0x87C1, 0xBE3484B5}));
    // New displays line up to the right: the main one ends at 2048, this one at 2048 + 1920 =
    // 3968, the next at 3968 + 2560 = 6528. The tallest, 1600, sets the height, which gives the
    // 6528 x 1600 screen checked below.
    EXPECT_EQ(first->bounds, (DisplayRect{2048, 0, 1920, 1080}));
    // The requested rate has to come back as the same double, where the main display's rate above
    // is allowed a tolerance.
    EXPECT_EQ(first->mode.refreshRate, 59.94);  // exactly
    EXPECT_EQ(second->bounds, (DisplayRect{3968, 0, 2560, 1600}));
    // The name holds the pixel size, not the logical one. RandR refuses a second mode of the same
    // name, so the output's name in it lets two outputs have modes of equal size and rate.
    EXPECT_EQ(second->mode.name, "jx-" + second->outputName + "-2560x1600@60");
    // The last mode is the second one requested, 1024 doubled.
    EXPECT_EQ(displays.modes(second->id).back().pixelWidth, 2048);

    std::string monitors = server.xrandr("--listmonitors");
    EXPECT_NE(monitors.find(first->outputName + " 1920/443x1080/249+2048+0"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find(second->outputName + " 2560/443x1600/249+3968+0"), std::string::npos) << monitors;
    std::string verbose = server.verboseOutput(first->outputName);
    // xrandr reads 32-bit values through Xlib's signed longs, so a serial above 2^31 shows sign-extended.
    std::string serial = std::to_string(static_cast<unsigned long>(static_cast<long>(static_cast<std::int32_t>(0xBE3484B5))));
    // xrandr prints these properties in decimal: 19032 is 0x4A58 and 34753 is 0x87C1.
    for (const std::string& line : std::vector<std::string>{"JX_NAME: Virtual Display 1", "JX_VENDOR: 19032",
                                                            "JX_PRODUCT: 34753", "JX_SERIAL: " + serial})
      EXPECT_NE(verbose.find(line), std::string::npos) << line << " in " << verbose;
    EXPECT_NE(verbose.find(fmt::format("JX_OWNER_PID: {}", ::getpid())), std::string::npos) << verbose;
    EXPECT_NE(server.xrandr("--current").find("current 6528 x 1600"), std::string::npos);
  }
  EXPECT_EQ(server.outline(), before);
  EXPECT_TRUE(displays.isAvailable());
}

// The output of a RandR output id, and what xrandr shows of it: its connection, and its properties (tab-indented lines
// of its block).
std::string outputNamed(const test::XorgServer& server, DisplayId id) {
  // Starts at 1 because DUMMY0 is the main display. The newline after the number keeps an id such
  // as 0x4 from matching 0x4f.
  for (int index = 1; index <= 15; ++index) {
    const std::string name = "DUMMY" + std::to_string(index);
    if (server.verboseOutput(name).find(fmt::format("Identifier: {:#x}\n", id)) != std::string::npos) return name;
  }
  // An empty name means that no spare output has this id.
  return {};
}
// The line break and the spaces around the name matter: DUMMY1 does not match DUMMY10, and
// "disconnected" does not count as "connected".
bool showsConnected(const test::XorgServer& server, const std::string& name) {
  return server.xrandr("--current").find("\n" + name + " connected") != std::string::npos;
}
// Timestamps are left out because they move with each configuration change and would make equal
// outputs look different. The connection state is in the block's unindented first line, so it does
// not take part in the comparison either.
std::string propertiesOf(const test::XorgServer& server, const std::string& name) {
  std::string properties;
  std::istringstream block(server.verboseOutput(name));
  for (std::string line; std::getline(block, line);)
    if (line.starts_with("\t") && line.find("Timestamp") == std::string::npos) properties += line + "\n";
  return properties;
}

// An output a display leaves is as it was found, but for what the dummy driver does not allow: it shows an output
// connected from its first mode on, and no request takes that back. So a new display takes an output that shows
// connected already before one that does not, and displays never leave more outputs connected than they need.
TEST_F(RandrDisplaysTest, AnOutputIsLeftAsFoundAndOneTheDriverShowsConnectedIsTakenFirst) {
  RandrDisplays displays(actor, server.display());
  const std::string before = server.outline();
  std::map<std::string, std::string> propertiesBefore;
  // Recorded for all the spares, since the case learns only later which ones the layer picks.
  for (int index = 1; index <= 15; ++index)
    propertiesBefore["DUMMY" + std::to_string(index)] = propertiesOf(server, "DUMMY" + std::to_string(index));
  std::string unlitName, litName;
  {
    // The first spare output is held by a display that is never switched on; the next one's display goes.
    auto unlit = displays.createVirtualOutput(description("Unlit"), {});
    ASSERT_TRUE(unlit) << unlit.error().message;
    unlitName = outputNamed(server, (*unlit)->displayId());
    {
      // Made while the first display still holds its output, so this one has to take another.
      auto lit = displays.createVirtualOutput(description("Lit"), {});
      ASSERT_TRUE(lit) << lit.error().message;
      litName = outputNamed(server, (*lit)->displayId());
      // Without this the later check would prove nothing: the output must turn connected through
      // the mode set here.
      ASSERT_FALSE(showsConnected(server, litName));
      ASSERT_TRUE(on(lit, {{1280, 720, 60}}));
    }
    // Only the lit display has gone by now; the other still holds its output.
    EXPECT_EQ(propertiesOf(server, litName), propertiesBefore[litName]) << "its properties as found, ours gone";
  }
  EXPECT_EQ(propertiesOf(server, unlitName), propertiesBefore[unlitName]);
  // This holds although one more output now shows connected, so the outline does not cover the
  // connection state.
  EXPECT_EQ(server.outline(), before) << "no mode, property, CRTC or screen size of ours remains";
  // Also fails if both lookups came back empty, which would make the checks on the names
  // meaningless.
  ASSERT_NE(unlitName, litName);
  EXPECT_FALSE(showsConnected(server, unlitName)) << "never lit, never connected";
  ASSERT_TRUE(showsConnected(server, litName)) << "the driver shows an output connected from its first mode on";

  auto next = displays.createVirtualOutput(description("Next"), {});
  ASSERT_TRUE(next) << next.error().message;
  // The output that was never lit is free as well, so the connection state decides the choice
  // here.
  EXPECT_EQ(outputNamed(server, (*next)->displayId()), litName) << "the output shown connected already";
  EXPECT_TRUE(on(next, {{1024, 768, 60}}));
}

TEST_F(RandrDisplaysTest, ReleasingALeftDisplayShiftsTheRestBackIntoTheScreen) {
  RandrDisplays displays(actor, server.display());
  auto output = displays.createVirtualOutput(description("Left"), {});
  ASSERT_TRUE(on(output, {{1280, 720, 60}}, false));
  DisplayId id = (*output)->displayId();
  DisplayConfiguration left;
  // The three parts are the position, the mode and the display to mirror; std::nullopt leaves a
  // part as it is.
  left.changes[id] = DisplayChange{DisplayPoint{-1280, 0}, std::nullopt, std::nullopt};
  ASSERT_TRUE(displays.configure(left));

  auto active = displays.activeDisplays();
  // `bounds` counts from the main display's corner and may be negative. The X screen has no
  // negative coordinates, so in `rootBounds` this display sits at 0 and the main one has moved to
  // 1280.
  EXPECT_EQ(findDisplay(active, id)->bounds, (DisplayRect{-1280, 0, 1280, 720}));
  EXPECT_EQ(findDisplay(active, id)->rootBounds, (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(mainDisplay(active)->bounds, (DisplayRect{0, 0, 2048, 1536}));
  EXPECT_NE(server.xrandr("--listmonitors").find("DUMMY0 2048/542x1536/406+1280+0"), std::string::npos);

  // Resets the unique_ptr inside the Expected, which destroys the output. The main display then
  // moves back from 1280 to 0 and the screen shrinks from 1280 + 2048 = 3328 to 2048.
  output->reset();
  EXPECT_NE(server.xrandr("--listmonitors").find("DUMMY0 2048/542x1536/406+0+0"), std::string::npos);
  EXPECT_NE(server.xrandr("--current").find("current 2048 x 1536"), std::string::npos);
}

TEST_F(RandrDisplaysTest, TransactionsMirrorSwitchPrimaryAndUndoARefusal) {
  RandrDisplays displays(actor, server.display());
  auto output = displays.createVirtualOutput(description("Twin"), {});
  ASSERT_TRUE(on(output, {{1024, 768, 60}}, true));  // 2048x1536, the main display's size
  DisplayId id = (*output)->displayId();
  DisplayId main = mainDisplay(displays.activeDisplays())->id;

  DisplayConfiguration mirror;
  mirror.changes[id] = DisplayChange{std::nullopt, std::nullopt, main};
  ASSERT_TRUE(displays.configure(mirror));
  auto active = displays.activeDisplays();
  EXPECT_EQ(findDisplay(active, id)->mirrorOf, main);
  // The mirrored display belongs to the set too, though its own `mirrorOf` points nowhere new.
  EXPECT_TRUE(findDisplay(active, main)->inMirrorSet);
  // Both displays cover the same 2048x1536 area, so the screen needs no more room.
  EXPECT_NE(server.xrandr("--current").find("current 2048 x 1536"), std::string::npos);

  DisplayConfiguration apart;
  // A mirror target of 0 ends the mirroring, where std::nullopt would keep it. The position is
  // given against the old main display; once this one is primary it becomes the origin, and the
  // old one lies at 0 - 1536 = -1536.
  apart.changes[id] = DisplayChange{DisplayPoint{0, 1536}, std::nullopt, 0};
  apart.primary = id;
  ASSERT_TRUE(displays.configure(apart));
  active = displays.activeDisplays();
  EXPECT_EQ(mainDisplay(active)->id, id);
  EXPECT_EQ(findDisplay(active, main)->bounds, (DisplayRect{0, -1536, 2048, 1536}));
  EXPECT_FALSE(findDisplay(active, id)->inMirrorSet);
  // Outputs the layer switches on stay "disconnected" (it never probes the driver); the flag is what counts.
  std::string current = server.xrandr("--current");
  // The cut text begins with a line break, so the search for the line's end starts at 1; from 0 it
  // would find that break and leave an empty line.
  auto line = current.substr(current.find("\n" + findDisplay(active, id)->outputName + " "));
  EXPECT_NE(line.substr(0, line.find('\n', 1)).find(" primary "), std::string::npos) << current;

  // Far away the screen would need more video memory than the server has: X refuses, nothing changes.
  DisplayConfiguration far;
  far.changes[main] = DisplayChange{DisplayPoint{20000, 20000}, std::nullopt, std::nullopt};
  // Asks for another primary as well, so a change applied halfway would show in the comparisons
  // below.
  far.primary = main;
  std::string before = server.xrandr("--listmonitors");
  auto refused = displays.configure(far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, ConfigurationStep::complete);
  EXPECT_EQ(refused.error().code, kBadMatch);
  // The layer's view and X's own monitor list are both compared, so neither may keep a part of the
  // refused change.
  EXPECT_EQ(displays.activeDisplays(), active);
  EXPECT_EQ(server.xrandr("--listmonitors"), before);

  DisplayConfiguration badMode;
  // No mode has this id, so the transaction stops at the mode step, before the final one where X
  // refused above.
  badMode.changes[id] = DisplayChange{std::nullopt, 0xFFFF, std::nullopt};
  auto noMode = displays.configure(badMode);
  ASSERT_FALSE(noMode);
  EXPECT_EQ(noMode.error().step, ConfigurationStep::mode);
  EXPECT_EQ(displays.activeDisplays(), active);
}

TEST_F(RandrDisplaysTest, ChangesFromOtherClientsReachTheMainActor) {
  RandrDisplays displays(actor, server.display());
  int calls = 0;
  bool onMainActor = true;
  auto subscription = displays.observeChanges([&] {
    ++calls;
    // Combined with the earlier value, so one call on a wrong thread stays visible after later
    // correct ones.
    onMainActor = onMainActor && actor.isCurrent();
  });
  server.xrandr("--output DUMMY0 --mode 1920x1080");
  ASSERT_TRUE(actor.runUntil([&] { return calls > 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(onMainActor);
  EXPECT_EQ(mainDisplay(displays.activeDisplays())->bounds, (DisplayRect{0, 0, 1920, 1080}));

  subscription.reset();
  int before = calls;
  server.xrandr("--output DUMMY0 --mode 2048x1536");
  // The condition is never met, so the actor runs for the full 300 ms; that no call comes can only
  // be shown by giving it time to come.
  actor.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(calls, before);
}

TEST_F(RandrDisplaysTest, SwitchingOffFromOutsideTerminatesOnceAndOnlyThen) {
  RandrDisplays displays(actor, server.display());
  int terminated = 0;
  // Starts false, so the check at the end also needs the handler to have run.
  bool onMainActor = false;
  auto output = displays.createVirtualOutput(description("Victim"), [&] {
    ++terminated;
    onMainActor = actor.isCurrent();
  });
  ASSERT_TRUE(on(output, {{1280, 720, 60}}, false));
  auto keep = displays.createVirtualOutput(description("Bystander"), [&] { ADD_FAILURE() << "not switched off"; });
  ASSERT_TRUE(on(keep, {{800, 600, 60}}, false));
  // Our own moves are no termination.
  DisplayConfiguration move;
  // A move reconfigures the output much as an outside client would, yet the layer must not take
  // its own change for a switch-off.
  move.changes[(*output)->displayId()] = DisplayChange{DisplayPoint{0, 1536}, std::nullopt, std::nullopt};
  ASSERT_TRUE(displays.configure(move));
  actor.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(terminated, 0);

  // Looked up while the display is still active, and kept as a string because the list it comes
  // from is a temporary.
  std::string name = findDisplay(displays.activeDisplays(), (*output)->displayId())->outputName;
  server.xrandr("--output " + name + " --off");
  ASSERT_TRUE(actor.runUntil([&] { return terminated > 0; }, std::chrono::seconds(5)));
  server.xrandr("--output DUMMY0 --mode 1920x1080");  // more events, no second call
  actor.runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(terminated, 1);
  EXPECT_TRUE(onMainActor);
  // A terminated output is still held by its owner. Only after both releases may no JX_ property
  // be left on the server.
  output->reset();
  keep->reset();
  EXPECT_EQ(server.xrandr("--verbose").find("JX_"), std::string::npos);
}

TEST_F(RandrDisplaysTest, TheOwnersOwnReleaseIsNoTermination) {
  RandrDisplays displays(actor, server.display());
  int terminated = 0;
  auto output = displays.createVirtualOutput(description("Mine"), [&] { ++terminated; });
  ASSERT_TRUE(on(output, {{1280, 720, 60}}, false));
  output->reset();
  // The release causes events of its own, which may arrive after reset() returns; the wait gives
  // them time to reach the handler if they were going to.
  actor.runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(terminated, 0);
}

TEST_F(RandrDisplaysTest, OutputsOfAKilledOwnerAreSweptAtTheNextStart) {
  std::string before = server.outline();
  // exec puts the owner in the shell's place, so pclose below waits for the owner itself.
  std::string command = "exec " + test::shellQuote(JX_DISPLAY_OWNER) + " " + server.display();
  FILE* owner = ::popen(command.c_str(), "r");
  ASSERT_NE(owner, nullptr);
  char line[128] = {};
  // Blocks until the owner reports, so the display is on before the checks begin.
  ASSERT_NE(std::fgets(line, sizeof line, owner), nullptr);
  int pid = 0;
  char outputName[32] = {};
  // At most 31 characters are read, which leaves room for the terminating zero in the 32 bytes.
  ASSERT_EQ(std::sscanf(line, "ready %d %31s", &pid, outputName), 2) << line;
  EXPECT_NE(server.xrandr("--listmonitors").find(std::string(outputName) + " 1280/"), std::string::npos);

  ::kill(pid, SIGKILL);
  ::pclose(owner);
  // pclose has already collected the process, so it is gone and not a zombie.
  ASSERT_FALSE(test::processAlive(pid));
  // Nothing ends the display by itself: X keeps a dead client's configuration.
  EXPECT_NE(server.xrandr("--listmonitors").find(std::string(outputName) + " 1280/"), std::string::npos);

  // Constructing the layer is enough to sweep: nothing else is called on it before the outline is
  // compared.
  RandrDisplays displays(actor, server.display());
  EXPECT_EQ(server.outline(), before);
  // The swept output is free again.
  auto output = displays.createVirtualOutput(description("Next"), {});
  ASSERT_TRUE(output);
  // The reused output now carries this process's pid in place of the killed owner's.
  EXPECT_NE(server.verboseOutput(outputName).find(fmt::format("JX_OWNER_PID: {}", ::getpid())), std::string::npos);
}

// Both layers live in this process, so the owner's pid on the output belongs to a running process
// when the second layer starts.
TEST_F(RandrDisplaysTest, AnOutputOfALivingOwnerIsNotSwept) {
  RandrDisplays first(actor, server.display());
  auto output = first.createVirtualOutput(description("Alive"), {});
  ASSERT_TRUE(on(output, {{1280, 720, 60}}, false));
  RandrDisplays second(actor, server.display());
  auto active = second.activeDisplays();
  ASSERT_NE(findDisplay(active, (*output)->displayId()), nullptr);
  // And the second layer does not take the same output.
  auto other = second.createVirtualOutput(description("Other"), {});
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->displayId(), (*output)->displayId());
}

TEST_F(RandrDisplaysTest, WithoutAServerTheLayerIsUnavailableNotBroken) {
  RandrDisplays displays(actor, test::XorgServer::unusedDisplay());
  EXPECT_FALSE(displays.isAvailable());
  EXPECT_TRUE(displays.activeDisplays().empty());
  EXPECT_TRUE(displays.modes(1).empty());
  auto configured = displays.configure({});
  ASSERT_FALSE(configured);
  // The refusal comes at the first step, even for an empty configuration.
  EXPECT_EQ(configured.error().step, ConfigurationStep::begin);
  EXPECT_FALSE(displays.createVirtualOutput(description("None"), {}));
}

TEST_F(RandrDisplaysTest, AServerThatGoesAwayTerminatesEveryLiveOutput) {
  // This case stops its server, so it starts one of its own. Declared first, it is destroyed last,
  // after the outputs and the layer.
  test::XorgServer own;
  RandrDisplays displays(actor, own.display());
  // Declared before the outputs, since their handlers refer to it until they are destroyed.
  int terminated = 0;
  auto a = displays.createVirtualOutput(description("A"), [&] { ++terminated; });
  auto b = displays.createVirtualOutput(description("B"), [&] { ++terminated; });
  ASSERT_TRUE(on(a, {{1280, 720, 60}}, false));
  ASSERT_TRUE(on(b, {{1280, 720, 60}}, false));
  own.stop();
  ASSERT_TRUE(actor.runUntil([&] { return terminated == 2; }, std::chrono::seconds(5)));
  // Two calls could still be followed by a third; the extra wait would let it show in the count.
  actor.runUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(terminated, 2);
  EXPECT_FALSE(displays.isAvailable());
}

}  // namespace
}  // namespace jx
