// The virtual display manager on the fake display layer, in virtual time: names and slots, activation and
// its failures, the disconnect hook, restore order, restarts, positions and the main-display guard.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/Json.h"
#include "core/Observed.h"
#include "displays/VirtualDisplayManager.h"
#include "fakes/FakeDisplays.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Placement = VirtualDisplayConfiguration::Placement;
using Position = VirtualDisplayConfiguration::Position;

// Private values hidden in the log, as they are unless JX_LOG_PRIVATE=1, while it lives.
class PrivateValuesHidden {
 public:
  // The member initialiser of shown_ runs before this body, so the earlier setting is read before
  // it is changed and the destructor can put it back.
  PrivateValuesHidden() { log::setShowsPrivate(false); }
  ~PrivateValuesHidden() { log::setShowsPrivate(shown_); }

 private:
  const bool shown_ = log::showsPrivate();
};

// The first sentence is for a preset that stays offline. The second is for a custom size that
// stays offline, and for a saved size beyond the limits.
const std::string kDidNotComeOnline = "The virtual display couldn't start. Try again.";
const std::string kSizeNotAvailable = "The X server couldn't make a display of this size. Try a different size.";

// Owns the fake display layer, the bridge over it and the manager under test, all on one main
// actor and one virtual clock. Members are destroyed in reverse order, so the manager goes before
// the bridge and displays it was created with, and the environment goes last. Work started on the
// actor runs when a test settles or moves the clock, which lets a test look at the state between
// two steps.
class VirtualDisplayManagerTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  test::FakeDisplays displays{environment.mainActor()};
  JXVirtualDisplayBridge bridge{environment.mainActor(), displays};
  std::shared_ptr<VirtualDisplayManager> manager;
  // Read before a virtual display exists, so this is the layer's own screen. It covers 1920 x 1080
  // at the origin, which is why the tests expect a display placed to its right at {1920, 0} and
  // one below it at {0, 1080}.
  const DisplayId physical = displays.primary();

  void TearDown() override {
    // Let whatever a test left running end before the layer goes.
    if (manager) run(manager->tearDownAllDisplays());
    manager.reset();
    // Coroutines may still be asleep on the virtual clock. Moving it well past the ten-second
    // activation limit lets them finish while the layer and the bridge still exist.
    environment.clock().advance(20s);
  }

  // Each call replaces the manager with one that loads what is saved, as a restart of the program
  // would. Whatever a test wants loaded must therefore be in the store before the call. The new
  // manager is created before the old one is released.
  VirtualDisplayManager& make() {
    manager = VirtualDisplayManager::create(environment.env(), bridge, displays);
    return *manager;
  }
  DisplayStore store() { return DisplayStore(environment.env().dataFolder, log::logger("store")); }
  // Builds a configuration in memory with a fresh random id. Despite the name nothing reaches the
  // disk until the result is passed to store().save().
  VirtualDisplayConfiguration saved(const std::string& name, std::int64_t width = 1280, std::int64_t height = 720,
                                    bool hiDPI = false, std::int64_t slot = 1) {
    VirtualDisplayConfiguration configuration;
    configuration.id = Uuid::random(environment.env().random);
    configuration.name = name;
    configuration.width = width;
    configuration.height = height;
    configuration.hiDPI = hiDPI;
    configuration.slot = slot;
    return configuration;
  }
  // Gives a null value both when the file is absent and when it can't be read. An expected empty
  // array therefore proves that a list was really written.
  json::Json savedFile() {
    auto read = environment.env().dataFolder.readJson(DisplayStore::kFileName);
    return read && *read ? **read : json::Json();
  }

  void settle() { environment.mainActor().runUntilIdle(); }
  void advance(Clock::Duration by) { environment.clock().advance(by); }
  // Runs an operation to its end, moving virtual time on in 0.1 s steps while it waits.
  void run(Task<void> task, Clock::Duration limit = 30s) {
    // The flag is shared because the coroutine can outlive this call when the limit runs out, and
    // would then write to a dead local. The task and the flag go in as parameters, not captures:
    // parameters are kept in the coroutine's frame, while the temporary lambda is gone after this
    // statement.
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        environment.mainActor().executor(),
        [](Task<void> inner, std::shared_ptr<bool> flag) -> Task<void> {
          co_await std::move(inner);
          *flag = true;
        }(std::move(task), done),
        asio::detached);
    // An operation that waits for nothing ends here without moving the clock. Otherwise time goes
    // on in at most 300 steps for the default limit, and an operation still unfinished then fails
    // the test instead of hanging it.
    settle();
    for (Clock::Duration waited{}; !*done && waited < limit; waited += 100ms) advance(100ms);
    EXPECT_TRUE(*done);
  }
  // Settles and lets the manager's pauses run out.
  void runCommands() {
    settle();
    // Five seconds is enough for the pauses of a normal activation and stays below the ten seconds
    // after which a display that is still offline is given up.
    advance(5s);
  }
  // Looked up anew on each call, because a restart replaces the handle and a number noted earlier
  // may no longer belong to the display. An index past the live displays throws.
  DisplayId numberOf(std::size_t live) { return manager->displays().at(live).handle->displayID(); }
  DisplayRect boundsOf(DisplayId display) { return manager->arrangement().bounds(display); }
  std::optional<std::string> lastError() { return manager->lastError.get(); }
};

TEST_F(VirtualDisplayManagerTest, DefaultNamesCountOnlySavedConfigurations) {
  struct Case {
    std::vector<std::string> savedNames;
    std::string expected;
  };
  // Gaps are not filled: with 1 and 3 saved the next name is 4, not 2. A name of another form,
  // such as "Studio", doesn't get in the way.
  const Case cases[] = {
      {{}, "Virtual Display 1"},
      {{"Virtual Display 2"}, "Virtual Display 3"},
      {{"Virtual Display 1", "Virtual Display 3"}, "Virtual Display 4"},
      {{"Studio", "Virtual Display 2"}, "Virtual Display 3"},
  };
  for (const auto& c : cases) {
    std::vector<VirtualDisplayConfiguration> list;
    for (const auto& name : c.savedNames) list.push_back(saved(name));
    store().save(list);
    EXPECT_EQ(make().defaultName(), c.expected);
  }

  // Two displays made one right after the other, before the first is saved, get the same name.
  store().save({});
  make();
  // The name is settled when addPreset is called, and the actor gets no turn between these two
  // calls, so both see the same empty saved list.
  manager->addPreset(DisplayPreset::standard().front());
  manager->addPreset(DisplayPreset::standard().front());
  runCommands();
  ASSERT_EQ(manager->configurations().size(), 2u);
  EXPECT_EQ(manager->configurations()[0].name, "Virtual Display 1");
  EXPECT_EQ(manager->configurations()[1].name, "Virtual Display 1");
}

TEST_F(VirtualDisplayManagerTest, FreeSlotsSkipSavedSlotsOfTheSameSizeAndIdentitiesOnline) {
  store().save({saved("A", 1920, 1080, false, 1), saved("B", 1920, 1080, false, 2), saved("C", 1920, 1080, true, 5)});
  make();
  struct Case {
    VirtualDisplayConfiguration configuration;
    std::int64_t slot;
  };
  // The lowest slot not taken by a saved display of the same size and density wins. Standard 1920
  // x 1080 has 1 and 2 taken, so 3 is next. The Retina one has just 5 taken, so 1 is free. The
  // last row is the saved "B" itself, which is left out of the count by its id and gets its own 2
  // back.
  const Case cases[] = {
      {saved("new standard", 1920, 1080, false), 3},
      {saved("new Retina", 1920, 1080, true), 1},
      {saved("other size", 1280, 720, false), 1},
      {manager->configurations()[1], 2},  // its own slot does not count against it, the other's does
  };
  for (const auto& c : cases) EXPECT_EQ(manager->freeSlot(c.configuration), c.slot) << c.configuration.name;

  // A virtual display that is online with the identity of slot 1 (another process's) pushes it on.
  auto other = saved("other process", 1280, 720, false, 1);
  // Made through the bridge directly, so the manager has no saved entry for it and can find the
  // clash just by comparing identities with the displays online.
  auto handle = bridge.createDisplayWithDescriptor(*other.makeDescriptor());
  ASSERT_TRUE(handle);
  EXPECT_EQ(manager->freeSlot(saved("next", 1280, 720, false)), 2);

  // A reactivated saved configuration keeps its slot even when another saved one shares it.
  auto twin = saved("Twin", 1920, 1080, false, 1);
  auto list = manager->configurations();
  list.push_back(twin);
  store().save(list);
  // A new manager is needed to load the list with the twin in it. "A" shares slot 1 but is not
  // live, so the two identities don't meet on the server.
  make().reactivate(twin.id);
  runCommands();
  ASSERT_TRUE(manager->activeDisplay(twin.id));
  EXPECT_EQ(manager->activeDisplay(twin.id)->configuration.slot, 1);
}

TEST_F(VirtualDisplayManagerTest, ANewDisplayIsPlacedRightSavedAndNamed) {
  // The rate has to be set before the preset is added, because the new configuration takes it over
  // and keeps it.
  make().setPreferredRefreshRate(120);
  manager->addPreset(DisplayPreset::standard().front());
  runCommands();
  ASSERT_EQ(manager->displays().size(), 1u);
  ASSERT_EQ(manager->configurations().size(), 1u);
  const auto& configuration = manager->configurations()[0];
  EXPECT_EQ(configuration, manager->displays()[0].configuration);
  EXPECT_EQ(configuration.refreshRate, 120);
  EXPECT_EQ(configuration.placement, Placement::right);
  EXPECT_EQ(boundsOf(numberOf(0)).origin(), (DisplayPoint{1920, 0}));
  EXPECT_EQ(savedFile()[0]["name"], "Virtual Display 1");
  EXPECT_EQ(lastError(), std::nullopt);
  EXPECT_TRUE(manager->hasScreenObserver());
}

TEST_F(VirtualDisplayManagerTest, AStandardDisplay3840WideEndsAtItsExactWidth) {
  make().addCustomSize(3840, 2160, false);
  runCommands();
  ASSERT_EQ(manager->displays().size(), 1u);
  // The descriptor for this size offers 3841 first and 3840 second, so the display has to be
  // switched to the second mode after it comes up. Staying in the first would leave it one pixel
  // too wide.
  EXPECT_EQ(boundsOf(numberOf(0)), (DisplayRect{1920, 0, 3840, 2160}));
}

// Another client (the desktop's display settings, xrandr) switches a live display to another mode: the live display
// says the size its mode has now, in points (two pixels to a point on a hiDPI display), and tells its observers; the
// saved configuration keeps the size the user chose. Back at that size, nothing differs any more.
TEST_F(VirtualDisplayManagerTest, AModeChangedFromOutsideGivesTheLiveDisplayItsSizeAndLeavesTheSavedOneAlone) {
  struct Case {
    const char* name;
    bool hiDPI;
    std::int64_t modeWidth;
    std::int64_t modeHeight;
    VirtualDisplayManager::ActiveDisplay::Size size;
  };
  for (const auto& c :
       {Case{"standard", false, 1024, 768, {1024, 768}}, Case{"hiDPI", true, 2048, 1536, {1024, 768}}}) {
    SCOPED_TRACE(c.name);
    make().addCustomSize(1280, 720, c.hiDPI);
    runCommands();
    ASSERT_EQ(manager->displays().size(), 1u);
    const DisplayId number = numberOf(0);
    // No mode size means that the display runs at the size of its configuration, and size() then
    // falls back to that.
    EXPECT_EQ(manager->displays()[0].modeSize, std::nullopt);
    EXPECT_EQ(manager->displays()[0].size(), (VirtualDisplayManager::ActiveDisplay::Size{1280, 720}));
    const auto original = displays.activeDisplays();
    // The id of the mode the display came up in is kept here, so that the test can switch back to
    // exactly that mode later.
    const std::uint32_t chosen = findDisplay(original, number)->mode.id;

    bool told = false;
    // The first function's reads are what gets watched, so this has to come before the mode
    // change. A change to the list then calls the second function, even though the number of
    // displays stays the same.
    withObservationTracking([&] { return manager->displays().size(); }, [&] { told = true; });
    // Modes are given in pixels. The hiDPI case uses 2048 x 1536, which at two pixels to a point
    // is the same 1024 x 768 as in the standard case.
    const std::uint32_t other = displays.addMode(number, c.modeWidth, c.modeHeight, 60);
    DisplayConfiguration change;
    change.changes[number].modeId = other;
    ASSERT_TRUE(displays.configure(change));
    settle();
    EXPECT_TRUE(told);
    ASSERT_EQ(manager->displays().size(), 1u);
    EXPECT_EQ(manager->displays()[0].modeSize, std::optional(c.size));
    EXPECT_EQ(manager->displays()[0].size(), c.size);
    EXPECT_EQ(manager->configurations()[0].width, 1280);
    EXPECT_EQ(savedFile()[0]["width"], 1280);
    EXPECT_EQ(savedFile()[0]["height"], 720);

    change.changes[number].modeId = chosen;
    ASSERT_TRUE(displays.configure(change));
    settle();
    EXPECT_EQ(manager->displays()[0].modeSize, std::nullopt);
    // Removing also empties the saved list. Without this the next case's manager would load this
    // configuration first, and index 0 would no longer be the display just made.
    run(manager->removeAll());
  }
}

TEST_F(VirtualDisplayManagerTest, AnActivationThatNeverComesOnlineIsTakenDownAfterTenSeconds) {
  struct Case {
    bool customSize;
    std::string sentence;
  };
  for (const auto& c : {Case{false, kDidNotComeOnline}, Case{true, kSizeNotAvailable}}) {
    displays.holdVirtualOutputsOffline(true);
    make().lastError.set("earlier");
    if (c.customSize)
      manager->addCustomSize(1600, 900, false);
    else
      manager->addPreset(DisplayPreset::standard().front());
    // The earlier error goes as soon as the display is asked for, before the actor has run any of
    // the activation.
    EXPECT_EQ(lastError(), std::nullopt);
    settle();
    // The check falls on both sides of the limit: at 9.95 s the display is still listed and holds
    // its output, and at 10 s both are gone. A display counts in displays() while it is still
    // waiting to come online.
    advance(9950ms);
    EXPECT_EQ(manager->displays().size(), 1u);
    EXPECT_EQ(displays.claimedOutputs().size(), 1u);
    advance(50ms);
    EXPECT_TRUE(manager->displays().empty());
    EXPECT_TRUE(displays.claimedOutputs().empty());
    EXPECT_TRUE(manager->configurations().empty());
    EXPECT_EQ(lastError(), "Virtual Display 1: " + c.sentence);
    // The configuration is saved after a successful activation, so a failed one leaves no file
    // behind, not even an empty list.
    EXPECT_FALSE(std::filesystem::exists(store().fileURL()));
  }
}

// Each failure reaches lastError and the log alike: the label is a name of this computer's and the description our
// own sentence, neither a peer's, so neither is hidden as private.
TEST_F(VirtualDisplayManagerTest, FailuresOfTheBridgeAndOfPlacingReachLastError) {
  PrivateValuesHidden hidden;
  test::LogCapture log;
  // The single spare output is claimed by a display made outside the manager, so the manager's own
  // request finds none left and the bridge refuses it.
  displays.setSpareOutputCount(1);
  auto taken = bridge.createDisplayWithDescriptor(*saved("Taken").makeDescriptor());
  ASSERT_TRUE(taken);
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  EXPECT_EQ(lastError(), "Virtual Display 1: The X server refused to create the virtual display.");
  // Compares whole lines, so a label or description masked as private would not match.
  auto logged = [&](const std::string& line) {
    const auto errors = log.errors();
    return std::find(errors.begin(), errors.end(), line) != errors.end();
  };
  EXPECT_TRUE(logged("Virtual Display 1: The X server refused to create the virtual display."))
      << ::testing::PrintToString(log.errors());

  test::FakeDisplays spare(environment.mainActor());
  JXVirtualDisplayBridge spareBridge(environment.mainActor(), spare);
  manager = VirtualDisplayManager::create(environment.env(), spareBridge, spare);
  // The display comes up, then placing it is refused: it is taken down again and not saved.
  spare.holdVirtualOutputsOffline(true);
  // Holding the output offline stops the activation between creating the display and placing it.
  // The failure is set in that gap, so it strikes the placing step and not an earlier one.
  manager->addPreset(DisplayPreset::standard().front());
  settle();
  spare.holdVirtualOutputsOffline(false);
  spare.failNextAt(ConfigurationStep::complete, kBadMatch);
  advance(1s);
  EXPECT_EQ(lastError(), "Virtual Display 1: CGCompleteDisplayConfiguration failed with CGError 8");
  EXPECT_TRUE(logged("Virtual Display 1: CGCompleteDisplayConfiguration failed with CGError 8"))
      << ::testing::PrintToString(log.errors());
  EXPECT_TRUE(manager->displays().empty());
  EXPECT_TRUE(spare.claimedOutputs().empty());
  EXPECT_TRUE(manager->configurations().empty());
  // The second layer and its bridge are locals and die at the end of this body, before TearDown
  // runs. The manager must let go of them first.
  manager.reset();
}

TEST_F(VirtualDisplayManagerTest, OnDisconnectIsAwaitedBeforeTheDisplayIsInvalidated) {
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  ASSERT_EQ(manager->displays().size(), 1u);
  // A copy, which keeps the handle reachable after the manager has dropped its entry, so that its
  // validity can still be checked at the end.
  auto live = manager->displays()[0];
  std::vector<std::string> events;
  manager->setOnDisconnect([&](Uuid id) -> Task<void> {
    EXPECT_EQ(id, live.id());
    // Records what the hook finds on entry: a valid handle and one claimed output. This is the
    // moment when users of the display can still let go of it in order.
    events.push_back(live.handle->isValid() && displays.claimedOutputs().size() == 1 ? "hook, display live"
                                                                                     : "hook, display gone");
    co_await asyncSleep(environment.clock(), 1s);
    events.push_back("hook done");
  });
  // Started without run(), which would move the clock to the end of the removal and leave no
  // chance to look while the hook is still waiting.
  asio::co_spawn(environment.mainActor().executor(), manager->remove(live.id()), asio::detached);
  settle();
  // The hook sleeps for 1 s. At 0.9 s the display must be untouched, and the last 0.1 s lets the
  // hook end and the removal go through.
  advance(900ms);
  EXPECT_EQ(events, (std::vector<std::string>{"hook, display live"}));
  EXPECT_TRUE(manager->isActive(live.id()));
  EXPECT_TRUE(live.handle->isValid());
  advance(100ms);
  EXPECT_EQ(events, (std::vector<std::string>{"hook, display live", "hook done"}));
  EXPECT_FALSE(live.handle->isValid());
  EXPECT_TRUE(displays.claimedOutputs().empty());
  EXPECT_FALSE(manager->isActive(live.id()));
  EXPECT_TRUE(manager->configurations().empty());
}

TEST_F(VirtualDisplayManagerTest, RestoreBringsSavedDisplaysUpOneAtATimeInSavedOrder) {
  auto first = saved("First", 1920, 1080);
  auto broken = saved("Broken", 5000, 1080);  // beyond what a display can be
  auto third = saved("Third", 1280, 720);
  store().save({first, broken, third});
  make().lastError.set("from before");
  // With the outputs held offline the first display stays in its waiting phase, so a second
  // claimed output would show that the restore had not waited for it.
  displays.holdVirtualOutputsOffline(true);
  asio::co_spawn(environment.mainActor().executor(), manager->restoreSavedDisplays(), asio::detached);
  settle();
  advance(2s);
  // The second waits until the first is online.
  EXPECT_EQ(displays.claimedOutputs(), std::vector<std::string>{"DUMMY1"});
  ASSERT_EQ(manager->displays().size(), 1u);
  EXPECT_EQ(manager->displays()[0].id(), first.id);
  EXPECT_EQ(lastError(), "from before");  // not cleared first

  displays.holdVirtualOutputsOffline(false);
  // Once the first is online the rest follows in this one step: the broken one fails without
  // stopping the restore, and the third gets the next output.
  advance(1s);
  ASSERT_EQ(manager->displays().size(), 2u);
  EXPECT_EQ(manager->displays()[0].id(), first.id);
  EXPECT_EQ(manager->displays()[1].id(), third.id);
  EXPECT_EQ(displays.claimedOutputs(), (std::vector<std::string>{"DUMMY1", "DUMMY2"}));
  EXPECT_EQ(lastError(), "Broken: " + kSizeNotAvailable);
  // A display that fails to come back stays saved, unlike a new one whose first activation fails.
  // It is just not active.
  EXPECT_EQ(manager->configurations().size(), 3u);
  EXPECT_FALSE(manager->isActive(broken.id));
}

TEST_F(VirtualDisplayManagerTest, RenamingOrChangingTheRateOfALiveDisplayRestartsItInPlace) {
  struct Case {
    const char* what;
    std::function<void(VirtualDisplayManager&, const Uuid&)> change;
    std::string name;
    double refreshRate;
  };
  // The new name is trimmed, so "  Studio\n" becomes "Studio". Each case changes one value and
  // expects the other to stay as it was.
  const Case cases[] = {
      {"rename", [](auto& m, const Uuid& id) { m.rename(id, "  Studio\n"); }, "Studio", 60},
      {"rate", [](auto& m, const Uuid& id) { m.setRefreshRate(id, 120); }, "Virtual Display 1", 120},
  };
  for (const auto& c : cases) {
    store().save({});
    make().addPreset(DisplayPreset::standard().front());
    runCommands();
    ASSERT_EQ(manager->displays().size(), 1u) << c.what;
    auto before = manager->displays()[0];
    // A display normally comes up at {1920, 0}. Moving it elsewhere first makes it possible to
    // tell a restart in the same place from an ordinary start.
    manager->move(before.handle->displayID(), before.configuration.name, {0, 1080});  // below the screen
    ASSERT_EQ(manager->configurations()[0].lastPosition, (Position{0, 1080}));

    c.change(*manager, before.id());
    runCommands();
    ASSERT_EQ(manager->displays().size(), 1u) << c.what;
    auto after = manager->displays()[0];
    // Name and rate are part of the descriptor a display is created from, so a change needs a new
    // display: the old handle is invalid and a different one takes its place.
    EXPECT_NE(after.handle, before.handle) << c.what;
    EXPECT_FALSE(before.handle->isValid());
    EXPECT_EQ(after.configuration.name, c.name);
    EXPECT_EQ(manager->configurations()[0].name, c.name);
    EXPECT_EQ(manager->configurations()[0].refreshRate, c.refreshRate);
    auto info = manager->arrangement().display(after.handle->displayID());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bounds.origin(), (DisplayPoint{0, 1080})) << c.what;
    EXPECT_EQ(info->name, c.name);
    EXPECT_DOUBLE_EQ(info->mode.refreshRate, c.refreshRate);
    EXPECT_EQ(lastError(), std::nullopt);
    run(manager->removeAll());
  }
}

TEST_F(VirtualDisplayManagerTest, ChangesThatChangeNothingRestartNothing) {
  auto inactive = saved("Inactive");
  store().save({inactive});
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  auto live = manager->displays().at(0);
  // Starting a display clears the last error, so finding this text unchanged later shows that
  // nothing was started.
  manager->lastError.set("kept");
  // Three names that come to nothing: blanks, then a no-break space with an ideographic space, and
  // the present name with spaces around it. The second needs trimming that knows more than the
  // ASCII blanks.
  for (const auto& name : {std::string(" \t\n"), std::string("\u00A0\u3000"), " " + live.configuration.name + " "})
    manager->rename(live.id(), name);
  manager->rename(Uuid::random(environment.env().random), "Unknown");
  // 60 is the rate the display already has.
  manager->setRefreshRate(live.id(), 60);
  runCommands();
  EXPECT_EQ(manager->displays().at(0).handle, live.handle);
  EXPECT_EQ(lastError(), "kept");

  // Renaming an inactive display saves the name and starts nothing.
  manager->rename(inactive.id, "Desk");
  runCommands();
  EXPECT_EQ(manager->configuration(inactive.id)->name, "Desk");
  // The inactive display was saved first, so it holds index 0 in the file and the live one follows
  // it.
  EXPECT_EQ(savedFile()[0]["name"], "Desk");
  EXPECT_FALSE(manager->isActive(inactive.id));
  EXPECT_EQ(lastError(), "kept");
}

TEST_F(VirtualDisplayManagerTest, ReactivatingTwiceBeforeTheFirstRunsMakesOneDisplay) {
  auto configuration = saved("Desk");
  store().save({configuration});
  make().reactivate(configuration.id);
  // Neither request has run yet, so the second can't be turned away at the call for finding the
  // display live. It has to be noticed when the requests are carried out, or a second output would
  // be claimed.
  manager->reactivate(configuration.id);
  runCommands();
  EXPECT_EQ(manager->displays().size(), 1u);
  EXPECT_EQ(displays.claimedOutputs().size(), 1u);
  EXPECT_EQ(lastError(), std::nullopt);

  // Reactivating a live display does nothing.
  manager->lastError.set("kept");
  manager->reactivate(configuration.id);
  runCommands();
  EXPECT_EQ(displays.claimedOutputs().size(), 1u);
  EXPECT_EQ(lastError(), "kept");
}

TEST_F(VirtualDisplayManagerTest, ATerminatedDisplayIsLoggedAndStaysSaved) {
  PrivateValuesHidden hidden;
  test::LogCapture log;
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  // Copied while the display is live, because its id is needed after the manager has dropped the
  // entry.
  auto live = manager->displays().at(0);
  displays.switchOffFromOutside(live.handle->displayID());
  runCommands();
  EXPECT_TRUE(log.contains("the system removed display " + live.id().string())) << "an identifier of ours";
  EXPECT_TRUE(manager->displays().empty());
  EXPECT_TRUE(displays.claimedOutputs().empty());
  ASSERT_EQ(manager->configurations().size(), 1u);
  EXPECT_EQ(manager->configurations()[0].lastPosition, std::nullopt);  // it was offline already

  // Coming up again shows that the loss left nothing behind that would block the same
  // configuration.
  manager->reactivate(live.id());
  runCommands();
  EXPECT_TRUE(manager->isActive(live.id()));
}

TEST_F(VirtualDisplayManagerTest, RemovingAndTearingDownSaveWhatTheyShould) {
  make();
  run(manager->remove(Uuid::random(environment.env().random)));  // unknown: the unchanged list is written
  EXPECT_EQ(savedFile(), json::Json::array());
  run(manager->removeAll());
  EXPECT_EQ(savedFile(), json::Json::array());

  manager->addPreset(DisplayPreset::standard().front());
  manager->addPreset(DisplayPreset::retina().front());
  runCommands();
  ASSERT_EQ(manager->displays().size(), 2u);
  // Another client moves the second display; tearing down at quit records where both stand.
  DisplayConfiguration outside;
  // This goes straight to the layer, so the manager's own move never sees it. The place saved at
  // tear-down must therefore come from the arrangement at that time, not from the last move the
  // manager made.
  outside.changes[numberOf(1)].origin = DisplayPoint{0, 1080};
  ASSERT_TRUE(displays.configure(outside));
  run(manager->tearDownAllDisplays());
  EXPECT_TRUE(manager->displays().empty());
  EXPECT_TRUE(displays.claimedOutputs().empty());
  ASSERT_EQ(manager->configurations().size(), 2u);
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{1920, 0}));
  EXPECT_EQ(manager->configurations()[1].lastPosition, (Position{0, 1080}));
  EXPECT_EQ(savedFile()[1]["lastPosition"], json::parse(R"({"x": 0, "y": 1080})").value());

  // No display is live any more, yet the saved entries must go as well. Tearing down keeps them
  // for the next start, while removing forgets them.
  run(manager->removeAll());
  EXPECT_TRUE(manager->configurations().empty());
  EXPECT_EQ(savedFile(), json::Json::array());
}

TEST_F(VirtualDisplayManagerTest, PreferredRefreshRateReadsSixtyOrOneTwentyAndStoresAnyAssignment) {
  struct Case {
    std::optional<json::Json> stored;
    double expected;
  };
  // A stored 120 counts as an integer or as a floating-point number. A text "120", another number
  // such as 90, or no value at all gives 60.
  const Case cases[] = {{std::nullopt, 60},       {json::Json(90), 60},    {json::Json(120), 120},
                        {json::Json(120.0), 120}, {json::Json("120"), 60}, {json::Json(60), 60}};
  for (const auto& c : cases) {
    if (c.stored)
      environment.settings().set(VirtualDisplayManager::kPreferredRefreshRateKey, *c.stored);
    else
      environment.settings().remove(VirtualDisplayManager::kPreferredRefreshRateKey);
    EXPECT_EQ(make().preferredRefreshRate(), c.expected);
  }
  int notified = 0;
  auto rate = withObservationTracking([&] { return manager->preferredRefreshRate(); }, [&] { ++notified; });
  EXPECT_EQ(rate, 60);
  manager->setPreferredRefreshRate(60);
  EXPECT_EQ(notified, 0);  // unchanged: no notification, but written
  EXPECT_EQ(environment.settings().value(VirtualDisplayManager::kPreferredRefreshRateKey), json::Json(60.0));
  // The setter takes a rate other than 60 or 120 and stores it as given. The restriction applies
  // to a value read from the settings: a stored 90 reads as 60 in the table above.
  manager->setPreferredRefreshRate(75);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(manager->preferredRefreshRate(), 75);
  EXPECT_EQ(environment.settings().value(VirtualDisplayManager::kPreferredRefreshRateKey), json::Json(75.0));
}

// Positions and the main-display guard.

TEST_F(VirtualDisplayManagerTest, MovingADisplaySavesItsRoundedPlaceAndADropInPlaceDoesNothing) {
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  auto display = numberOf(0);
  manager->lastError.set("kept");
  // The number of configurations sent to the layer shows whether a move reached the server at all.
  // A drop at the present place must send none, and it must leave the last error alone too.
  int before = displays.configurationCount();
  manager->move(display, "Virtual Display 1", {1920, 0});
  EXPECT_EQ(displays.configurationCount(), before);
  EXPECT_EQ(lastError(), "kept");

  // The two roundings differ on purpose in this example: the server gets 10.5 and -3.5 cut to 10
  // and -3, while the saved place rounds halves away from zero to 11 and -4.
  manager->move(display, "Virtual Display 1", {10.5, -3.5});
  EXPECT_EQ(boundsOf(display).origin(), (DisplayPoint{10, -3}));  // the server gets truncated origins
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{11, -4}));
  EXPECT_EQ(lastError(), std::nullopt);

  // The server refuses this move, so the saved place must stay at {11, -4}. Saving before the
  // server accepts would record a place the display never had.
  displays.failNextAt(ConfigurationStep::origin, kBadMatch);
  manager->move(display, "Virtual Display 1", {0, 1080});
  EXPECT_EQ(lastError(), "Moving Virtual Display 1: CGConfigureDisplayOrigin failed with CGError 8");
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{11, -4}));
}

TEST_F(VirtualDisplayManagerTest, MovingTheMainDisplayMovesEveryOtherDisplayTheOtherWay) {
  auto side = displays.addScreen("HDMI-1", {0, 1080, 1280, 720});
  // It has the same bounds as the main screen, which makes it a mirror of it.
  auto mirror = displays.addScreen("HDMI-2", {0, 0, 1920, 1080});
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  auto virtualDisplay = numberOf(0);
  ASSERT_EQ(boundsOf(virtualDisplay).origin(), (DisplayPoint{1920, 0}));

  // The main display stays at the origin, so moving it 100 to the right is done by moving the
  // others 100 to the left: the side screen goes from 0 to -100 and the virtual display from 1920
  // to 1820. The virtual display's new place is saved although it was not the one dragged.
  manager->move(physical, "Screen", {100, 0});
  auto moved = displays.lastConfiguration();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->changes.count(physical), 0u);
  EXPECT_EQ(moved->changes.count(mirror), 0u);  // mirrors the main display: left out
  EXPECT_EQ(moved->changes.at(side).origin, (DisplayPoint{-100, 1080}));
  EXPECT_EQ(boundsOf(physical).origin(), (DisplayPoint{0, 0}));
  EXPECT_EQ(boundsOf(virtualDisplay).origin(), (DisplayPoint{1820, 0}));
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{1820, 0}));

  // Moving a screen that is not virtual and not main saves nothing.
  manager->move(side, "Side", {1920, 900});
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{1820, 0}));
}

TEST_F(VirtualDisplayManagerTest, ASavedPlaceIsRestoredOnlyWhereItFits) {
  struct Case {
    const char* what;
    Position place;
    DisplayPoint expected;
  };
  // A saved place is used if the display would touch another there without overlapping it. {0,
  // 1080} lies along the lower edge of the screen. {100, 100} lies on top of it and {5000, 5000}
  // touches nothing, so both fall back to the place where the display comes up.
  const Case cases[] = {
      {"below the screen", {0, 1080}, {0, 1080}},
      {"overlapping the screen", {100, 100}, {1920, 0}},
      {"touching nothing", {5000, 5000}, {1920, 0}},
      {"where it comes up anyway", {1920, 0}, {1920, 0}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto configuration = saved("Desk");
    configuration.lastPosition = c.place;
    store().save({configuration});
    make().reactivate(configuration.id);
    // Taken while the activation is still queued, so the difference covers all of it. Just the
    // first case needs a configuration. The others stay where the server put them, and none is
    // logged as a failed return.
    int before = displays.configurationCount();
    runCommands();
    ASSERT_TRUE(manager->isActive(configuration.id)) << c.what;
    EXPECT_EQ(boundsOf(numberOf(0)).origin(), c.expected) << c.what;
    bool moved = c.expected != DisplayPoint{1920, 0};
    EXPECT_EQ(displays.configurationCount(), before + (moved ? 1 : 0)) << c.what;
    EXPECT_FALSE(log.contains("could not go back"));
    run(manager->tearDownAllDisplays());
  }
}

TEST_F(VirtualDisplayManagerTest, AFailedRestoreIsLoggedAndLeavesTheDisplayWhereItCameUp) {
  test::LogCapture log;
  auto configuration = saved("Desk");
  configuration.lastPosition = Position{0, 1080};
  store().save({configuration});
  // The activation waits here until the failure is set, so the failure hits the move back to the
  // saved place.
  displays.holdVirtualOutputsOffline(true);
  make().reactivate(configuration.id);
  settle();
  displays.holdVirtualOutputsOffline(false);
  displays.failNextAt(ConfigurationStep::origin, kBadMatch);
  runCommands();
  ASSERT_TRUE(manager->isActive(configuration.id));
  EXPECT_EQ(boundsOf(numberOf(0)).origin(), (DisplayPoint{1920, 0}));
  EXPECT_TRUE(log.contains("could not go back where it was"));
  EXPECT_EQ(lastError(), std::nullopt);
  // The old place stays saved even though the display now stands elsewhere, so one failed attempt
  // doesn't lose it.
  EXPECT_EQ(manager->configurations()[0].lastPosition, (Position{0, 1080}));
}

TEST_F(VirtualDisplayManagerTest, TheGuardGivesTheMainRoleBackToAPhysicalScreen) {
  struct Case {
    const char* what;
    bool withBuiltin;
    bool withoutPhysical;
  };
  for (const auto& c : {Case{"builtin and external", true, false}, Case{"external only", false, false},
                        Case{"virtual only", false, true}}) {
    // Each case has a layer of its own, since switching off its screen or changing its primary
    // must not carry over. The data folder is shared, so configurations saved by earlier cases are
    // loaded again, which is why the test counts live displays and not saved ones.
    test::FakeDisplays layer(environment.mainActor());
    JXVirtualDisplayBridge layerBridge(environment.mainActor(), layer);
    manager = VirtualDisplayManager::create(environment.env(), layerBridge, layer);
    // 0 is a placeholder that is not read in the cases without a built-in screen.
    DisplayId builtin = c.withBuiltin ? layer.addScreen("eDP-1", {1920, 0, 1440, 900}) : 0;
    manager->addPreset(DisplayPreset::standard().front());
    manager->addPreset(DisplayPreset::retina().front());
    runCommands();
    ASSERT_EQ(manager->displays().size(), 2u) << c.what;
    auto first = numberOf(0), second = numberOf(1);
    // At this point the layer's primary is still its physical screen, so switching it off leaves
    // just the two virtual displays.
    if (c.withoutPhysical) layer.switchOffFromOutside(layer.primary());
    layer.setPrimaryFromOutside(second);
    runCommands();

    auto main = manager->arrangement().mainDisplayID();
    if (c.withoutPhysical) {
      // With no physical screen left there is nothing to give the role to, so the guard leaves the
      // main display as it is and reports no error.
      EXPECT_EQ(main, second) << c.what;
    } else {
      // A built-in screen is preferred to an external one. The fixture's number for the physical
      // screen is compared with one from this case's layer, which relies on both layers numbering
      // their first screen alike.
      EXPECT_EQ(main, c.withBuiltin ? builtin : physical) << c.what;
      // Every live display placed again to the right, level with the new main display.
      auto firstBounds = manager->arrangement().bounds(first);
      auto secondBounds = manager->arrangement().bounds(second);
      EXPECT_EQ(firstBounds.y, 0) << c.what;
      EXPECT_EQ(secondBounds.y, 0) << c.what;
      EXPECT_EQ(secondBounds.x, firstBounds.maxX()) << c.what;
    }
    EXPECT_EQ(lastError(), std::nullopt) << c.what;
    run(manager->tearDownAllDisplays());
    // The layer and its bridge end with this pass of the loop, so the manager that refers to them
    // has to be released before.
    manager.reset();
  }
}

TEST_F(VirtualDisplayManagerTest, AFailedGuardIsReported) {
  make().addPreset(DisplayPreset::standard().front());
  runCommands();
  // Set before the role is taken away, because the manager answers that change when the actor next
  // runs. The failure then hits the guard's own request, and the error names what was being
  // attempted, not a display.
  displays.failNextAt(ConfigurationStep::primary, kBadMatch);
  displays.setPrimaryFromOutside(numberOf(0));
  runCommands();
  EXPECT_EQ(lastError(), "Restoring the main display: CGConfigureDisplayOrigin failed with CGError 8");
}

}  // namespace
}  // namespace jx
