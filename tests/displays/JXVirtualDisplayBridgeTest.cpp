// The bridge on the fake display layer: failure codes, the handle's life and the termination hop.

#include <gtest/gtest.h>

#include <cmath>

#include "displays/JXVirtualDisplayBridge.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "fakes/FakeDisplays.h"

namespace jx {
namespace {

// The members depend on their order: the fake displays take the actor, and the bridge takes both.
// Work posted to the actor waits until a test calls runUntilIdle, which lets the tests look at the
// state before and after the hop.
class JXVirtualDisplayBridgeTest : public ::testing::Test {
 protected:
  HeadlessMainActor actor;
  test::FakeDisplays displays{actor};
  JXVirtualDisplayBridge bridge{actor, displays};

  // The defaults make a descriptor the fake accepts, so a test names only the value it is about.
  // There is a single mode, with its size in points when hiDPI is set.
  static JXDisplayDescriptor descriptor(std::uint64_t width = 1280, std::uint64_t height = 720, bool hiDPI = false,
                                        double rate = 60) {
    JXDisplayDescriptor descriptor;
    descriptor.name = "Side";
    descriptor.hiDPI = hiDPI;
    descriptor.vendorID = 0x4A58;
    descriptor.productID = 0x87C1;
    descriptor.serialNumber = 0xBE3484B5;
    descriptor.modes = {JXDisplayMode(width, height, rate)};
    return descriptor;
  }
  // For creations that should succeed. The EXPECT does not stop the test, so the result is still
  // null after a failure.
  std::shared_ptr<JXDisplayHandle> create(const JXDisplayDescriptor& d) {
    JXVirtualDisplayError error;
    auto handle = bridge.createDisplayWithDescriptor(d, &error);
    EXPECT_TRUE(handle) << error.localizedDescription();
    return handle;
  }
  // The pointer leads into snapshot, so it holds only until the next call of active. It is null
  // when no active display has the id.
  const DisplayInfo* active(DisplayId id) {
    snapshot = displays.activeDisplays();
    return findDisplay(snapshot, id);
  }
  // A member rather than a local, because the pointer from active must outlive the call.
  std::vector<DisplayInfo> snapshot;
};

TEST_F(JXVirtualDisplayBridgeTest, ErrorsCarryTheDomainCodeAndSentence) {
  const std::pair<int, const char*> sentences[] = {
      {1, "This X server has no outputs for virtual displays."},
      {2, "A display needs at least one mode."},
      {3, "The X server refused to create the virtual display."},
      {4, "The X server rejected the display's mode list."},
  };
  for (const auto& [code, sentence] : sentences) {
    JXVirtualDisplayError error{code};
    EXPECT_EQ(error.domain(), "com.quillfen.jx.VirtualDisplayBridge");
    EXPECT_EQ(error.localizedDescription(), sentence);
  }
}

TEST_F(JXVirtualDisplayBridgeTest, ADefaultDescriptorHasNoModesAndFailsWithCode2) {
  // A blank descriptor has a name and hiDPI on but no modes, so the caller must add at least one.
  JXDisplayDescriptor blank;
  EXPECT_EQ(blank.name, "Virtual Display");
  EXPECT_TRUE(blank.hiDPI);
  EXPECT_TRUE(blank.modes.empty());
  EXPECT_EQ(blank.maxPixelsWide, 0u);
  JXVirtualDisplayError error;
  EXPECT_FALSE(bridge.createDisplayWithDescriptor(blank, &error));
  EXPECT_EQ(error.code, 2);
  // The refusal comes before an output is claimed, so there is nothing to give back.
  EXPECT_TRUE(displays.claimedOutputs().empty());
}

TEST_F(JXVirtualDisplayBridgeTest, WithoutTheApiCode1ComesBeforeCode2) {
  displays.setServerAnswers(false);
  JXVirtualDisplayError error;
  // This descriptor has two faults at once, no server support and no modes; code 1 shows that
  // availability is checked first.
  EXPECT_FALSE(bridge.createDisplayWithDescriptor(JXDisplayDescriptor{}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_FALSE(bridge.createDisplayWithDescriptor(descriptor(), nullptr));  // no place for the error: fine
}

// Each bridge remembers its first answer, whether yes or no. A server that changes its mind later
// is noticed only by a bridge that has not asked yet.
TEST_F(JXVirtualDisplayBridgeTest, AvailabilityIsAskedOnce) {
  EXPECT_TRUE(bridge.isAvailable());
  displays.setServerAnswers(false);
  EXPECT_TRUE(bridge.isAvailable());
  JXVirtualDisplayBridge later(actor, displays);
  EXPECT_FALSE(later.isAvailable());
  displays.setServerAnswers(true);
  EXPECT_FALSE(later.isAvailable());
  // No spare output at the first question: unavailable.
  test::FakeDisplays none(actor);
  none.setSpareOutputCount(0);
  EXPECT_FALSE(JXVirtualDisplayBridge(actor, none).isAvailable());
}

TEST_F(JXVirtualDisplayBridgeTest, RefusalsLeaveNothingBehind) {
  displays.setSpareOutputCount(1);
  displays.setScreenLimit(8192, 4096);
  // Takes the only spare output, so the next request has to fail.
  auto taken = create(descriptor());
  auto screenWidth = displays.screenWidth();
  // 99 is none of the bridge's codes, so finding 3 afterwards proves that the error was stored.
  JXVirtualDisplayError error{99};
  EXPECT_FALSE(bridge.createDisplayWithDescriptor(descriptor(), &error));
  EXPECT_EQ(error.code, 3);  // no spare output left
  EXPECT_EQ(displays.claimedOutputs(), std::vector<std::string>{"DUMMY1"});
  taken->invalidate();
  // Removing the display also shrinks the screen again. The smaller width is then the baseline for
  // the refusals below.
  EXPECT_LT(displays.screenWidth(), screenWidth);
  screenWidth = displays.screenWidth();

  // The screen limit covers all displays side by side. The first screen is 1920 wide, so 7000 more
  // makes 8920, above the 8192 allowed. The Retina case reaches the same sum, as 3500 points are
  // 7000 pixels. 1 << 33 would become 0 if cut to 32 bits, and NAN compares false with every
  // number, so a plain test for too low or too high would miss it.
  struct Rejected {
    const char* what;
    JXDisplayDescriptor descriptor;
  } rejected[] = {
      {"a zero width", descriptor(0, 720)},
      {"a size beyond 32 bits", descriptor(1ULL << 33, 720)},
      {"a side beyond X", descriptor(40000, 720)},
      {"a screen larger than the server allows", descriptor(7000, 2000)},
      {"a Retina size whose pixels do not fit the screen", descriptor(3500, 1000, true)},
      {"no refresh", descriptor(1280, 720, false, 0)},
      {"a negative refresh", descriptor(1280, 720, false, -60)},
      {"a refresh above 1000 Hz", descriptor(1280, 720, false, 1000.5)},
      {"a refresh that is not a number", descriptor(1280, 720, false, NAN)},
  };
  // After each refusal no output is claimed, only the first screen is active and the screen has
  // its old width, so one failed case cannot disturb the next.
  for (const auto& c : rejected) {
    JXVirtualDisplayError error;
    EXPECT_FALSE(bridge.createDisplayWithDescriptor(c.descriptor, &error)) << c.what;
    EXPECT_EQ(error.code, 4) << c.what;
    EXPECT_TRUE(displays.claimedOutputs().empty()) << c.what;
    EXPECT_EQ(displays.activeDisplays().size(), 1u) << c.what;
    EXPECT_EQ(displays.screenWidth(), screenWidth) << c.what;
  }
  // A later valid display still gets the output.
  EXPECT_TRUE(create(descriptor()));
}

TEST_F(JXVirtualDisplayBridgeTest, TheHandleOwnsTheDisplay) {
  auto d = descriptor(1280, 800, true);
  JXVirtualDisplayError untouched{99};
  auto handle = bridge.createDisplayWithDescriptor(d, &untouched);
  ASSERT_TRUE(handle);
  EXPECT_EQ(untouched.code, 99);  // nothing is stored on success
  // The handle keeps the name it was created with, so changing the descriptor afterwards has no
  // effect on it.
  d.name = "Renamed later";
  EXPECT_EQ(handle->name(), "Side");
  EXPECT_TRUE(handle->isValid());
  DisplayId id = handle->displayID();
  ASSERT_NE(id, 0u);
  const DisplayInfo* display = active(id);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->outputName, "DUMMY1");
  EXPECT_EQ(display->name, "Side");
  EXPECT_EQ(display->identity, (DisplayIdentity{0x4A58, 0x87C1, 0xBE3484B5}));
  // The display is placed to the right of the 1920 wide first screen, and 1280 x 800 points become
  // 2560 x 1600 pixels.
  EXPECT_EQ(display->bounds, (DisplayRect{1920, 0, 2560, 1600}));  // hiDPI: twice the points in pixels

  handle->invalidate();
  EXPECT_FALSE(handle->isValid());
  EXPECT_EQ(handle->displayID(), 0u);
  EXPECT_FALSE(active(id));
  EXPECT_TRUE(displays.claimedOutputs().empty());
  // A second call is harmless, and the id stays 0.
  handle->invalidate();
  EXPECT_EQ(handle->displayID(), 0u);
}

TEST_F(JXVirtualDisplayBridgeTest, TheDisplayEndsWithItsLastReference) {
  auto handle = create(descriptor());
  DisplayId id = handle->displayID();
  // A second reference to the display itself. Dropping the handle does not end the display while
  // this one is held; only releasing both does.
  auto platformObject = handle->display();
  handle.reset();
  EXPECT_TRUE(active(id));
  platformObject.reset();
  EXPECT_FALSE(active(id));
}

// For this size the descriptor offers two modes, the wider one first, and the display starts in
// the first. Code that reads the active width therefore sees 3841, not the configured 3840.
TEST_F(JXVirtualDisplayBridgeTest, AStandard3840DisplayStartsInItsWiderMode) {
  auto configuration = VirtualDisplayConfiguration{};
  configuration.name = "Wide";
  configuration.width = 3840;
  configuration.height = 2160;
  auto handle = create(*configuration.makeDescriptor());
  auto modes = displays.modes(handle->displayID());
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].pixelWidth, 3841);
  EXPECT_EQ(modes[1].pixelWidth, 3840);
  EXPECT_EQ(active(handle->displayID())->mode.pixelWidth, 3841);
}

TEST_F(JXVirtualDisplayBridgeTest, TerminationReachesTheHandlerOnALaterTurnOnce) {
  auto handle = create(descriptor());
  std::vector<std::string> calls;
  handle->setTerminationHandler([&] { calls.push_back("first"); });
  // Replaces the first handler instead of adding to it, so only "last" may appear.
  handle->setTerminationHandler([&] {
    calls.push_back("last");
    EXPECT_TRUE(actor.isCurrent());
  });
  displays.switchOffFromOutside(handle->displayID());
  EXPECT_TRUE(calls.empty());  // nothing runs inside the outside change
  actor.runUntilIdle();
  EXPECT_EQ(calls, std::vector<std::string>{"last"});
  EXPECT_TRUE(handle->isValid());  // the owner decides when to let go
  // Another change in the display layout must not report the same termination again.
  displays.addScreen("HDMI-1", {0, 1080, 800, 600});
  actor.runUntilIdle();
  EXPECT_EQ(calls.size(), 1u);
  handle->invalidate();
}

// Covers a handle with no handler, and a handler whose handle is gone although its display still
// exists. Neither may lead to a call when the displays are switched off.
TEST_F(JXVirtualDisplayBridgeTest, TerminationWithoutHandlerOrHandleDoesNothing) {
  auto quiet = create(descriptor());
  auto gone = create(descriptor());
  int calls = 0;
  gone->setTerminationHandler([&] { ++calls; });
  // Read now, because the handle is released before the display is switched off.
  DisplayId goneId = gone->displayID();
  auto keepAlive = gone->display();  // the display outlives its handle
  gone.reset();
  displays.switchOffFromOutside(quiet->displayID());
  displays.switchOffFromOutside(goneId);
  actor.runUntilIdle();
  EXPECT_EQ(calls, 0);
  // Being switched off from outside does not invalidate the handle, even with no handler to hear
  // of it.
  EXPECT_TRUE(quiet->isValid());
}

TEST_F(JXVirtualDisplayBridgeTest, AnAskedForRemovalNeverCallsTheHandler) {
  auto handle = create(descriptor());
  int calls = 0;
  handle->setTerminationHandler([&] { ++calls; });
  // The owner asked for this removal, so it is not reported. Invalidating also drops the stored
  // handler, which releases whatever it captured.
  handle->invalidate();
  actor.runUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(handle->terminationHandler());
}

// One lost connection ends both displays, and each handler runs once, which makes 2.
TEST_F(JXVirtualDisplayBridgeTest, ALostConnectionTerminatesEveryDisplay) {
  auto a = create(descriptor());
  auto b = create(descriptor(800, 600));
  int calls = 0;
  a->setTerminationHandler([&] { ++calls; });
  b->setTerminationHandler([&] { ++calls; });
  displays.loseConnection();
  actor.runUntilIdle();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace jx
