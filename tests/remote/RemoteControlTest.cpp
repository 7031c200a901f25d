// The remote control on a recording poster: its settings, the permission, the delivery queue, and the
// relaunch of a process.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "SystemEventPrinting.h"
#include "remote/RemoteControl.h"
#include "support/TestSupport.h"

namespace jx {

namespace {

using JXProtocol::ControlState;
using JXProtocol::InputEvent;
using JXProtocol::MouseButton;
using PointerMode = RemoteControl::PointerMode;

const Uuid viewer = *Uuid::parse("6F1A6C4E-5B8E-4E0B-9D3A-1C2B3D4E5F60");
const Uuid otherViewer = *Uuid::parse("7F1A6C4E-5B8E-4E0B-9D3A-1C2B3D4E5F61");
const Uuid remoteDisplay = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid goneDisplay = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// The origin is not 0,0, so a position that forgets to add the display's offset fails the test.
constexpr EventRect remoteDisplayRect{2048, 0, 1280, 720};
constexpr std::uint16_t keyA = 0;

// An event poster that records, and counts the permission questions.
struct RecordingPoster {
  bool granted = true;
  int accessChecks = 0;
  int accessRequests = 0;
  std::vector<SystemEvent> posted;

  // The three functions hold a pointer to this recorder, so it must stay in place and outlive the
  // control that uses them.
  EventPoster poster() {
    return EventPoster{
        .hasAccess =
            [this] {
              ++accessChecks;
              return granted;
            },
        .requestAccess = [this] { ++accessRequests; },
        .post = [this](const SystemEvent& event) { posted.push_back(event); },
    };
  }
  // Events that carry text are left out, so a key-up that belongs to typed text is not taken for
  // the release of a key with the same code.
  std::vector<SystemEvent> keyUps(std::uint16_t code) const {
    std::vector<SystemEvent> ups;
    for (const auto& event : posted)
      if (event.type == SystemEventType::keyUp && event.keyCode == code && event.unicodeString.empty())
        ups.push_back(event);
    return ups;
  }
};

class RemoteControlTest : public ::testing::Test {
 protected:
  // Under the test runner control starts off; most cases want it on.
  std::unique_ptr<RemoteControl> make(bool allow = true) {
    // The first function gives the pointer's current place, the second a display's bounds. Any
    // display but remoteDisplay counts as gone and has no bounds.
    auto control = std::make_unique<RemoteControl>(
        environment.env(), recorder.poster(),
        [] {
          return std::optional(EventPoint{10, 20});
        },
        [](const Uuid& id) { return id == remoteDisplay ? std::optional(remoteDisplayRect) : std::nullopt; });
    // Goes through the ordinary setter, so with granted set to false this also counts one access
    // request.
    if (allow) control->setAllowsControl(true);
    return control;
  }
  // As the viewer server does: from its own thread, in order.
  void deliver(RemoteControl& control, std::vector<InputDelivery> deliveries) {
    // The handler is fetched here and called on the other thread; the control itself is not
    // touched there.
    auto handler = control.inputHandler();
    std::thread server([&] {
      for (auto& delivery : deliveries) handler(std::move(delivery));
    });
    // Joined before the main actor runs, so the whole batch is queued before the first delivery is
    // handled.
    server.join();
    environment.mainActor().runUntilIdle();
  }
  static InputDelivery key(std::uint16_t code, bool down, const Uuid& client = viewer, const Uuid& on = remoteDisplay) {
    return InputDelivery::event(client, on, InputEvent::Key{code, down});
  }

  test::TestEnvironment environment;
  RecordingPoster recorder;
};

// A copy of the test environment that reads and writes settings as the application does.
struct ApplicationSettings {
  // The Environment is a copy, but it still leads to the settings store of the given test
  // environment; the tests read there what the control has written.
  explicit ApplicationSettings(test::TestEnvironment& environment) : env(environment.env()) {
    env.isTestRunner = false;
  }
  Environment env;
};

TEST_F(RemoteControlTest, SettingsAreReadWithTheirDefaults) {
  struct Case {
    const char* name;
    std::optional<json::Json> allowsControl;
    std::optional<json::Json> controlPointer;
    bool expectedAllows;
    PointerMode expectedMode;
  };
  // Only a real JSON boolean counts for the permission to control: "false", 0 and null all fall
  // back to true. The mode must match exactly, so "Remote" is as unknown as "mouse" and gives
  // both.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, true, PointerMode::both},
      {"stored false and remote", json::Json(false), json::Json("remote"), false, PointerMode::remote},
      {"stored true and local", json::Json(true), json::Json("local"), true, PointerMode::local},
      {"a string and an unknown mode", json::Json("false"), json::Json("mouse"), true, PointerMode::both},
      {"a number and a mode of the wrong case", json::Json(0), json::Json("Remote"), true, PointerMode::both},
      {"null and a number", json::Json(nullptr), json::Json(1), true, PointerMode::both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestEnvironment fresh;
    ApplicationSettings app(fresh);
    // A missing value leaves the key unset, which is a different case from a stored null.
    if (c.allowsControl) fresh.settings().set(RemoteControl::allowsControlKey, *c.allowsControl);
    if (c.controlPointer) fresh.settings().set(RemoteControl::pointerModeKey, *c.controlPointer);
    RecordingPoster poster;
    // No input is delivered here, so the control gets by without functions for the pointer's place
    // and the displays.
    RemoteControl control(app.env, poster.poster(), {}, {});
    EXPECT_EQ(control.allowsControl(), c.expectedAllows);
    EXPECT_EQ(control.pointerMode(), c.expectedMode);
  }
}

TEST_F(RemoteControlTest, UnderTheTestRunnerSettingsAreNeitherReadNorWritten) {
  environment.settings().set(RemoteControl::allowsControlKey, true);
  environment.settings().set(RemoteControl::pointerModeKey, "remote");
  auto control = make(false);
  EXPECT_FALSE(control->allowsControl());
  // Under the test runner the defaults are off and local, the opposite of the stored true and a
  // different mode from the stored remote.
  EXPECT_EQ(control->pointerMode(), PointerMode::local);
  control->setAllowsControl(true);
  control->setPointerMode(PointerMode::both);
  EXPECT_EQ(environment.settings().value(RemoteControl::allowsControlKey), json::Json(true));
  // The setter took both, yet the store still says remote: nothing was written.
  EXPECT_EQ(environment.settings().value(RemoteControl::pointerModeKey), json::Json("remote"));
}

TEST_F(RemoteControlTest, ChangesAreStoredAndAnnouncedOnlyWhenTheyChange) {
  ApplicationSettings app(environment);
  RemoteControl control(app.env, recorder.poster(), {}, {});
  int changes = 0;
  control.setOnStateChange([&] { ++changes; });

  // Both values equal the defaults, so nothing is announced, and the key stays absent instead of
  // being filled with the default.
  control.setAllowsControl(true);
  control.setPointerMode(PointerMode::both);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(environment.settings().value(RemoteControl::allowsControlKey));

  control.setAllowsControl(false);
  control.setPointerMode(PointerMode::remote);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(environment.settings().value(RemoteControl::allowsControlKey), json::Json(false));
  EXPECT_EQ(environment.settings().value(RemoteControl::pointerModeKey), json::Json("remote"));

  // A second control on the same store proves that what was written can be read back.
  RemoteControl again(app.env, recorder.poster(), {}, {});
  EXPECT_FALSE(again.allowsControl());
  EXPECT_EQ(again.pointerMode(), PointerMode::remote);
}

TEST_F(RemoteControlTest, ControlStateFollowsTheSettingAndThePermission) {
  for (bool granted : {true, false}) {
    for (bool allows : {true, false}) {
      // The permission is read when the control is constructed, so granted has to be set before
      // that.
      RecordingPoster poster{.granted = granted};
      RemoteControl control(environment.env(), poster.poster(), {}, {});
      control.setAllowsControl(allows);
      // The setting comes first: when it is off the state is off, whatever the permission. The
      // permission matters only while control is on.
      auto expected = !allows ? ControlState::off : granted ? ControlState::allowed : ControlState::needsPermission;
      EXPECT_EQ(control.controlState(), expected) << "granted " << granted << ", allows " << allows;
    }
  }
}

TEST_F(RemoteControlTest, InputReachesTheInjectorInOrderOnTheMainActor) {
  auto control = make();
  std::vector<InputDelivery> deliveries;
  // Each text is its own number, so a lost, doubled or swapped delivery shows up at its index.
  for (int i = 0; i < 50; ++i)
    deliveries.push_back(InputDelivery::event(viewer, remoteDisplay, InputEvent::Text{std::to_string(i)}));
  deliver(*control, deliveries);

  std::vector<std::u16string> typed;
  // Only the key-down events are collected, so each text counts once.
  for (const auto& event : recorder.posted)
    if (event.keyDown) typed.push_back(event.unicodeString);
  ASSERT_EQ(typed.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    auto text = std::to_string(i);
    // The texts are plain digits, so widening each char to char16_t gives the right string.
    EXPECT_EQ(typed[i], std::u16string(text.begin(), text.end()));
  }
}

TEST_F(RemoteControlTest, PositionsAreTakenInTheWatchedDisplaysBounds) {
  auto control = make();
  // The move lands at 2048 + 0.5 * 1280 = 2688 across and 0 + 0.25 * 720 = 180 down. Both events
  // for the gone display are dropped, also the key, which needs no position: it is neither posted
  // nor remembered as held.
  deliver(*control, {InputDelivery::event(viewer, remoteDisplay, InputEvent::Move{0.5, 0.25}),
                     InputDelivery::event(viewer, goneDisplay, InputEvent::Move{0.5, 0.25}),
                     InputDelivery::event(viewer, goneDisplay, InputEvent::Key{keyA, true})});
  ASSERT_EQ(recorder.posted.size(), 1u);
  EXPECT_EQ(recorder.posted[0].location, (EventPoint{2048 + 640, 180}));
  EXPECT_TRUE(control->injector().held(viewer).empty());
}

TEST_F(RemoteControlTest, TurningControlOffReleasesAHeldKeyOnce) {
  auto control = make();
  int changes = 0;
  control->setOnStateChange([&] { ++changes; });
  deliver(*control, {key(keyA, true)});
  ASSERT_EQ(recorder.posted.size(), 1u);

  // Turning control off has to release what the viewer holds, or the key would stay down on this
  // machine with nobody able to lift it.
  control->setAllowsControl(false);
  EXPECT_EQ(recorder.keyUps(keyA).size(), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(control->injector().held(viewer).empty());

  // The viewer's own release and its end, arriving afterwards, post nothing more.
  deliver(*control, {key(keyA, false), InputDelivery::ended(viewer)});
  // Off is already the value, so this neither releases nor announces again.
  control->setAllowsControl(false);
  EXPECT_EQ(recorder.keyUps(keyA).size(), 1u);
  EXPECT_EQ(changes, 1);
}

// Counts the two kinds of question apart: accessChecks looks up the permission quietly,
// accessRequests asks for it.
TEST_F(RemoteControlTest, ThePermissionIsAskedOnceAndRequestedOnlyWhenTurningOn) {
  // Must come before make, because the control looks up the permission as it is constructed.
  recorder.granted = false;
  auto control = make(false);
  control->setAllowsControl(true);
  EXPECT_EQ(recorder.accessRequests, 1);
  // The value does not change, so no second request is made; this is where setAllowsControl
  // differs from enableControl below.
  control->setAllowsControl(true);
  EXPECT_EQ(recorder.accessRequests, 1);

  // Already on without the permission: enabling again asks again, once.
  control->enableControl(true);
  EXPECT_EQ(recorder.accessRequests, 2);

  // From off, the change handling asks, and only it.
  control->enableControl(false);
  control->enableControl(true);
  // Turning off asks for nothing and turning on asks once, so the count goes from 2 to 3. A 4
  // would mean that enableControl and the change handling had both asked.
  EXPECT_EQ(recorder.accessRequests, 3);
  EXPECT_TRUE(control->allowsControl());

  // The permission was checked when the object was made and never again.
  EXPECT_EQ(recorder.accessChecks, 1);
  EXPECT_FALSE(control->hasPermission());
}

TEST_F(RemoteControlTest, WithPermissionEnablingAsksForNothing) {
  auto control = make(false);
  control->enableControl(true);
  // Already on, as in the test above, but with the permission given there is nothing left to ask
  // for.
  control->enableControl(true);
  EXPECT_TRUE(control->allowsControl());
  EXPECT_EQ(recorder.accessRequests, 0);
  EXPECT_EQ(recorder.accessChecks, 1);
}

TEST_F(RemoteControlTest, WithoutPermissionDeliveriesAreDrainedAndNothingIsPosted) {
  recorder.granted = false;
  auto control = make();
  std::vector<InputDelivery> deliveries;
  // Downs and ups take turns, beginning with a down, so each press has its release.
  for (int i = 0; i < 100; ++i) deliveries.push_back(key(keyA, i % 2 == 0));
  deliveries.push_back(
      InputDelivery::event(viewer, remoteDisplay, InputEvent::Button{MouseButton::left, true, 0.5, 0.5}));
  deliveries.push_back(InputDelivery::ended(viewer));
  deliver(*control, deliveries);
  EXPECT_TRUE(recorder.posted.empty());
  // The button press has no release of its own, so this also shows that refused input is not
  // remembered as held.
  EXPECT_TRUE(control->injector().held(viewer).empty());
  // Drained: nothing is left for the main actor to do.
  EXPECT_EQ(environment.mainActor().runUntilIdle(), 0u);
}

// An end must get through even when events do not, since it is what frees the keys and buttons of
// a viewer that has gone.
TEST_F(RemoteControlTest, AnEndWhileControlIsOffStillReleases) {
  auto control = make(false);
  // Held state that outlived control, as the injector's own caller could leave it.
  control->injector().inject(InputEvent::Key{56, true}, viewer, remoteDisplayRect);
  control->injector().inject(InputEvent::Button{MouseButton::left, true, 0.5, 0.5}, viewer, remoteDisplayRect);
  control->injector().inject(InputEvent::Key{keyA, true}, otherViewer, remoteDisplayRect);
  // Drops the presses just injected, so that what follows holds the releases alone.
  recorder.posted.clear();

  // The key is refused because control is off; the end behind it is still carried out.
  deliver(*control, {key(keyA, true), InputDelivery::ended(viewer)});
  ASSERT_EQ(recorder.posted.size(), 2u);
  EXPECT_EQ(recorder.posted[0].type, SystemEventType::leftMouseUp);
  // The button went down at 2688,360 on the display, but an end carries no position, so the
  // release uses the pointer's current place, which make gives as 10,20.
  EXPECT_EQ(recorder.posted[0].location, (EventPoint{10, 20}));
  // Key 56 is a modifier, so its release is a change of flags and not a key-up.
  EXPECT_EQ(recorder.posted[1].type, SystemEventType::flagsChanged);
  EXPECT_EQ(recorder.posted[1].keyCode, 56);
  EXPECT_TRUE(control->injector().held(viewer).empty());
  // The end names one viewer; what the other one holds stays down.
  EXPECT_FALSE(control->injector().held(otherViewer).empty());
}

TEST_F(RemoteControlTest, DeliveriesAfterTheRemoteControlIsGoneAreDropped) {
  auto control = make();
  auto handler = control->inputHandler();
  // This delivery is queued while the control exists but would not run until the main actor does,
  // after the reset. The second is handed in when the control is already gone. Neither may reach
  // the old object.
  handler(key(keyA, true));
  control.reset();
  handler(key(keyA, false));
  environment.mainActor().runUntilIdle();
  EXPECT_TRUE(recorder.posted.empty());
}

TEST_F(RemoteControlTest, TheSettingsLinkIsHiddenAndItsTextsFallBack) {
  EXPECT_FALSE(RemoteControl::canOpenAccessibilitySettings());
  EXPECT_EQ(RemoteControl::accessibilityName(), "Accessibility");
  EXPECT_EQ(RemoteControl::accessibilitySettingsPath(), "Privacy & Security \u203A Accessibility");
}

// The first process relaunches an executable at an awkward path and lingers a while before it exits; the
// new one records its arguments and whether the first was still there.
TEST(RelaunchTest, RestartsTheExecutableAfterTheFirstProcessHasExited) {
  // The folder's name holds both kinds of quote, spaces, a semicolon and a command substitution.
  // If the path were ever read as shell text, it would break the command or create a file named
  // pwned.
  test::TempFolder folder;
  auto awkward = folder.path() / "it's a \"probe\" $(touch pwned); folder";
  std::filesystem::create_directories(awkward);
  auto executable = awkward / "probe run";
  auto record = folder.path() / "record";
  {
    // The script gets the record's path as $1 and the first process's number as $2; kill -0 sends
    // no signal and only tells whether that process exists. It writes to a .tmp file and renames
    // it, so the record appears complete or not at all. The surrounding block closes the file
    // before it is run, as Linux refuses to execute a file that is open for writing.
    std::ofstream script(executable);
    script << "#!/bin/sh\n"
              "if /bin/kill -0 \"$2\" 2>/dev/null; then state=alive; else state=gone; fi\n"
              "printf '%s|%s|%s\\n' \"$0\" \"$1\" \"$state\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n";
  }
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);

  // Forked before any thread of this process exists; the child makes its own.
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // Stays 1 unless the control has called terminate, so the exit status tells the parent whether
    // the quit was asked for. The child leaves through _exit, which keeps it from running the
    // parent's exit handlers or the remaining tests.
    int status = 1;
    {
      test::TestEnvironment environment;
      bool terminated = false;
      // The launch names the script in place of the running program, and terminate only sets a
      // flag, so the child can linger on after the request.
      RemoteControl control(environment.env(), EventPoster{.hasAccess = [] { return true; }}, {}, {},
                            {.launch = ProcessLaunch{executable, {record.string(), std::to_string(::getpid())}},
                             .terminate = [&] { terminated = true; }});
      control.relaunchApp();
      // Alive a while after asking: the relaunch must wait for this process to end, not find it gone already.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (terminated) status = 0;
    }
    ::_exit(status);
  }
  int status = 0;
  // Reaping the child matters beyond reading its status: until then it is a zombie, which kill -0
  // still finds, and the relaunch would go on waiting.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the application was not asked to quit";

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The new process is not a child of this one, so it cannot be waited for; its record is polled
  // for instead, for ten seconds at most.
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(record)) << "the executable was not started again";
  // $0 and $1 must come through character for character, and "gone" shows that the start waited
  // for the first process to end.
  EXPECT_EQ(test::readFile(record), executable.string() + "|" + record.string() + "|gone\n");
  // The substitution would have run in whatever folder the shell was in, so both the awkward
  // folder and the current one are checked.
  EXPECT_FALSE(std::filesystem::exists(awkward / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(RelaunchTest, TheScriptTextHoldsOnlyTheProcessNumber) {
  // The executable and its arguments reach the shell as $0 and $@, never as part of the script, so
  // no quoting is needed. The loop looks every 0.2 seconds until the process is gone, and exec
  // then replaces the shell with the program.
  EXPECT_EQ(relaunchScript(4242), "while /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.2; done; exec \"$0\" \"$@\"");
}

}  // namespace
}  // namespace jx
