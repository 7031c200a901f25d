/*
 * Drives the setup model against a fake of its system closures and checks the step shown, the
 * value stored under the step key, and the closure calls in their order. The starting step is read
 * while the model is built, so the stored value and the fake's grants are set first and make()
 * comes after. Model calls go through onMain, and their effects can be checked as soon as it
 * returns. Settings and fake outlive a single model, so a second make() acts as a relaunch, and
 * the table-driven tests reset both before each case.
 */
#include "shell/Onboarding.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "fakes/FakeOnboardingSystem.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using Step = Onboarding::Step;
using Calls = std::vector<std::string>;

using FakeSystem = test::FakeOnboardingSystem;

class OnboardingTest : public ::testing::Test {
 protected:
  // This has to be off before make(): with it on, the model takes no step and leaves the stored
  // value alone.
  OnboardingTest() { environment_.env().isTestRunner = false; }

  // What "setupStep" holds; "(missing)" when nothing.
  std::string stored() const {
    // A value that is not a string comes back as its JSON text, so a stored 42 reads "42" and can
    // be compared in the same table as the names.
    auto value = environment_.env().settings.value(Onboarding::kStepKey);
    if (!value) return "(missing)";
    return value->is_string() ? value->get<std::string>() : value->dump();
  }
  void store(const std::string& text) { environment_.env().settings.set(Onboarding::kStepKey, text); }

  template <class Work>
  auto onMain(Work work) {
    return test::runOn(environment_.mainActor().executor(), work, &environment_.mainActor());
  }
  Onboarding& make() {
    // emplace ends the previous model before it builds the next, in the same storage. Flags of the
    // earlier run are gone then, while the stored step stays. The closures work on fake_ itself,
    // so a grant changed later is seen by a model already made.
    onMain([&] { model_.emplace(environment_.env(), fake_.system()); });
    return *model_;
  }
  // Continue pressed `times` times.
  void press(int times = 1) {
    for (int i = 0; i < times; ++i) onMain([&] { model_->continuePressed(); });
  }

  // mutable lets the const stored() reach the settings.
  mutable test::TestEnvironment environment_;
  FakeSystem fake_;
  std::optional<Onboarding> model_;
};

TEST_F(OnboardingTest, StepsHaveTheirNamesAsRawValues) {
  // Fatal on a mismatch, because the loop below indexes both lists up to 4.
  ASSERT_EQ(Onboarding::allSteps.size(), 4u);
  const char* names[] = {"localNetwork", "screenRecording", "remoteControl", "finished"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rawValue(Onboarding::allSteps[i]), names[i]);
    EXPECT_EQ(fromRawValue<Step>(names[i]), Onboarding::allSteps[i]);
  }
  // Names match with their exact case; anything else gives no step rather than a near one.
  EXPECT_EQ(fromRawValue<Step>("LocalNetwork"), std::nullopt);
}

TEST_F(OnboardingTest, ConstructionReadsTheStoredStep) {
  struct Case {
    // Empty means the key is absent, which differs from the stored empty string further down.
    std::optional<json::Json> stored;
    bool screenRecording;
    // Empty means that the setup is over and shows no page.
    std::optional<Step> step;
    std::string storedAfter;
  };
  // Only the exact text "done" ends the setup. A value that names no step starts at the first page
  // and is left as it was: "Done" gives localNetwork and still reads "Done" afterwards. The one
  // case that rewrites the setting is the screen-recording page with the grant already there.
  const Case cases[] = {
      {std::nullopt, false, Step::localNetwork, "(missing)"},
      {"done", false, std::nullopt, "done"},
      {"localNetwork", true, Step::localNetwork, "localNetwork"},
      {"screenRecording", false, Step::screenRecording, "screenRecording"},
      // Granted before the launch: straight on, and stored at once.
      {"screenRecording", true, Step::remoteControl, "remoteControl"},
      {"remoteControl", false, Step::remoteControl, "remoteControl"},
      {"finished", true, Step::finished, "finished"},
      {"Done", false, Step::localNetwork, "Done"},
      {"", false, Step::localNetwork, ""},
      {42, false, Step::localNetwork, "42"},
      {json::Json::array({"remoteControl"}), false, Step::localNetwork, "[\"remoteControl\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored->dump() : "(missing)");
    // Without this a case with no stored value would see what the case before it left.
    environment_.env().settings.remove(Onboarding::kStepKey);
    if (c.stored) environment_.env().settings.set(Onboarding::kStepKey, *c.stored);
    fake_ = FakeSystem{};
    fake_.screenRecording = c.screenRecording;
    auto& model = make();
    EXPECT_EQ(model.step(), c.step);
    EXPECT_EQ(stored(), c.storedAfter);
    EXPECT_EQ(model.startedWithScreenRecording(), c.screenRecording);
    // The flags tell what was asked in this run, so they start false even when the stored step
    // lies beyond a page that asks.
    EXPECT_FALSE(model.asked() || model.askedScreenRecording() || model.askedControl());
    EXPECT_EQ(fake_.calls, Calls{}) << "construction has no effects";
  }
}

TEST_F(OnboardingTest, UnderTheTestRunnerNothingIsReadOrWritten) {
  // Overrides the fixture's constructor. The stored step together with the grant would otherwise
  // move to remoteControl and store that, so the unchanged text shows that construction skipped
  // both.
  environment_.env().isTestRunner = true;
  store("screenRecording");
  fake_.screenRecording = true;
  auto& model = make();
  EXPECT_EQ(model.step(), std::nullopt);
  EXPECT_EQ(stored(), "screenRecording");
  // Without a step, neither presses nor direct calls to finish() and advance() may store anything
  // or reach a closure.
  press(3);
  onMain([&] {
    model.finish();
    model.advance();
  });
  EXPECT_EQ(model.step(), std::nullopt);
  EXPECT_EQ(stored(), "screenRecording");
  EXPECT_EQ(fake_.calls, Calls{});
}

// Nothing on this system asks for local-network access: one press starts sharing and the probe, and moves on
// (over screen recording when it was granted at launch); the probe's result shows elsewhere.
TEST_F(OnboardingTest, LocalNetworkStartsSharingAndTheProbeAndMovesOnWithOnePress) {
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "screen recording granted at launch" : "screen recording not granted");
    store("localNetwork");
    fake_ = FakeSystem{};
    fake_.screenRecording = granted;
    auto& model = make();
    press();
    EXPECT_EQ(model.step(), granted ? Step::remoteControl : Step::screenRecording);
    EXPECT_FALSE(model.asked());
    // The comparison covers the order too: sharing starts before the probe that looks for it.
    EXPECT_EQ(fake_.calls, (Calls{"startSharing", "checkLocalNetwork"}));
    EXPECT_EQ(stored(), granted ? "remoteControl" : "screenRecording");
  }
}

TEST_F(OnboardingTest, ScreenRecordingAsksThenFollowsTheGrant) {
  store("screenRecording");
  auto& model = make();
  press();
  // The first press only asks. asked() belongs to the page and clears when the step changes, while
  // askedScreenRecording() lasts for the run and later decides between relaunching and ending.
  EXPECT_TRUE(model.asked());
  EXPECT_TRUE(model.askedScreenRecording());
  EXPECT_EQ(fake_.calls, Calls{"requestScreenRecording"});
  EXPECT_EQ(stored(), "screenRecording");

  // Becoming active without the grant keeps the page; with it, moves on.
  onMain([&] { model.recheckScreenRecording(); });
  EXPECT_EQ(model.step(), Step::screenRecording);
  fake_.screenRecording = true;
  onMain([&] { model.recheckScreenRecording(); });
  EXPECT_EQ(model.step(), Step::remoteControl);
  EXPECT_EQ(stored(), "remoteControl");
  EXPECT_FALSE(model.asked());
  EXPECT_TRUE(model.askedScreenRecording()) << "still asked during this run";
}

TEST_F(OnboardingTest, ScreenRecordingSecondContinueAdvancesWithoutTheGrant) {
  store("screenRecording");
  auto& model = make();
  onMain([&] { model.recheckScreenRecording(); });  // not asked yet
  EXPECT_EQ(model.step(), Step::screenRecording);
  // The first press asks and the second moves on. The single request in the calls shows that the
  // second press does not ask again.
  press(2);
  EXPECT_EQ(model.step(), Step::remoteControl);
  EXPECT_EQ(stored(), "remoteControl");
  EXPECT_EQ(fake_.calls, Calls{"requestScreenRecording"});
}

TEST_F(OnboardingTest, RemoteControlChoices) {
  struct Case {
    const char* name;
    bool permission;
    std::function<void(Onboarding&)> act;
    Step step;
    bool asked;
    bool askedControl;
    std::string stored;
    Calls calls;
  };
  auto turnOn = [](Onboarding& m) { m.continuePressed(); };
  auto turnOnThenContinue = [](Onboarding& m) {
    m.continuePressed();
    m.continuePressed();
  };
  auto notNow = [](Onboarding& m) { m.declineControl(); };
  // With the permission one press chooses and closes the page. Without it the first press chooses
  // and sets both flags; the second only moves on, so chooseControl appears once, asked() drops to
  // false and askedControl() stays true. Declining asks nothing, permission or not.
  const Case cases[] = {
      {"turn on with the permission", true, turnOn, Step::finished, false, false, "finished", {"chooseControl(true)"}},
      // The page stays, but a relaunch lands on the closing page.
      {"turn on without it", false, turnOn, Step::remoteControl, true, true, "finished", {"chooseControl(true)"}},
      {"then continue", false, turnOnThenContinue, Step::finished, false, true, "finished", {"chooseControl(true)"}},
      {"not now", false, notNow, Step::finished, false, false, "finished", {"chooseControl(false)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store("remoteControl");
    fake_ = FakeSystem{};
    fake_.controlPermission = c.permission;
    auto& model = make();
    onMain([&] { c.act(model); });
    EXPECT_EQ(model.step(), c.step);
    EXPECT_EQ(model.asked(), c.asked);
    EXPECT_EQ(model.askedControl(), c.askedControl);
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(fake_.calls, c.calls);
  }
}

TEST_F(OnboardingTest, FinishRelaunchesWhenSomethingWasAskedElseHidesTheSetup) {
  // Something asked during this run: relaunch, "done" not stored.
  store("screenRecording");
  auto& asking = make();
  press(2);  // asks, then moves on without the grant
  onMain([&] { asking.declineControl(); });
  ASSERT_EQ(asking.step(), Step::finished);
  // Drops the request and the control choice made on the way, so that only the calls of the
  // closing page are compared.
  fake_.calls.clear();
  press();
  EXPECT_EQ(fake_.calls, Calls{"reopen"});
  EXPECT_EQ(asking.step(), Step::finished);
  EXPECT_EQ(stored(), "finished");
  // A relaunch that could not start leaves the page; the button may be pressed again.
  press();
  EXPECT_EQ(fake_.calls, (Calls{"reopen", "reopen"}));

  // The next launch starts on the closing page with fresh flags: the setup ends for good.
  fake_ = FakeSystem{};
  auto& fresh = make();
  EXPECT_EQ(fresh.step(), Step::finished);
  press();
  EXPECT_EQ(fresh.step(), std::nullopt);
  EXPECT_EQ(stored(), "done");
  // The probe is stopped only when the setup really ends; the relaunch presses above did not stop
  // it.
  EXPECT_EQ(fake_.calls, Calls{"stopCheckingLocalNetwork"});
  press();  // no step: nothing
  EXPECT_EQ(stored(), "done");
  EXPECT_EQ(make().step(), std::nullopt);
}

TEST_F(OnboardingTest, WholeSetupWithEverythingGranted) {
  fake_.screenRecording = true;
  fake_.controlPermission = true;
  auto& model = make();
  std::vector<std::optional<Step>> steps;
  std::function<void()> follow = [&] {
    // A registration reports one change, so the callback registers again through follow(). It
    // already sees the new step, which is why the list begins with remoteControl and not with
    // localNetwork.
    withObservationTracking([&] { return model.step(); },
                            [&] {
                              steps.push_back(model.step());
                              follow();
                            });
  };
  follow();
  // Three presses are enough for four steps: the granted screen-recording page is skipped, so the
  // way is localNetwork, remoteControl, finished, no step.
  press(3);
  EXPECT_EQ(steps, (std::vector<std::optional<Step>>{Step::remoteControl, Step::finished, std::nullopt}));
  EXPECT_EQ(stored(), "done");
  EXPECT_EQ(fake_.calls,
            (Calls{"startSharing", "checkLocalNetwork", "chooseControl(true)", "stopCheckingLocalNetwork"}));
}

TEST_F(OnboardingTest, OpenSettingsByStep) {
  const std::pair<const char*, Calls> cases[] = {
      {"localNetwork", {}},
      {"screenRecording", {"openScreenRecordingSettings"}},
      {"remoteControl", {"openControlSettings"}},
      {"finished", {"openScreenRecordingSettings"}},
      {"done", {}},
  };
  for (const auto& [step, calls] : cases) {
    store(step);
    fake_ = FakeSystem{};
    auto& model = make();
    // Both calls run on every page, in this order, so on the remote-control page the choice comes
    // after the opened settings.
    onMain([&] {
      model.openSettings();
      model.declineControl();  // only on the remote-control page
    });
    Calls expected = calls;
    if (std::string(step) == "remoteControl") expected.push_back("chooseControl(false)");
    EXPECT_EQ(fake_.calls, expected) << step;
  }
}

TEST_F(OnboardingTest, ConfirmsScreenAccessASecondAfterTheClosingPageShows) {
  struct Case {
    const char* name;
    std::string stored;
    bool screenRecording;
    bool cancel;
    bool confirms;
  };
  const Case cases[] = {
      {"ready", "finished", true, false, true},
      {"cancelled during the wait", "finished", true, true, false},
      {"no recording", "finished", false, false, false},
      {"another page", "remoteControl", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    fake_ = FakeSystem{};
    fake_.screenRecording = c.screenRecording;
    auto& model = make();
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(environment_.mainActor().executor(), model.confirmScreenAccessIfReady(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
    // Lets the coroutine reach its wait before the clock moves. Otherwise the second would be
    // counted from a later moment and the 999 + 1 ms below would not complete it.
    environment_.mainActor().runUntilIdle();
    environment_.clock().advance(std::chrono::milliseconds(999));
    EXPECT_EQ(fake_.calls, Calls{});
    // Cancelled at 999 ms, so the last millisecond would have brought the confirmation.
    if (c.cancel) cancel.emit(asio::cancellation_type::terminal);
    environment_.clock().advance(std::chrono::milliseconds(1));
    environment_.mainActor().runUntilIdle();
    // Holds for every case: after the wait, after the cancellation, and when there was nothing to
    // wait for.
    EXPECT_TRUE(ended);
    EXPECT_EQ(fake_.calls, c.confirms ? Calls{"confirmScreenAccess"} : Calls{});
  }

  // Asked for something during this run: the relaunch comes first, no confirmation.
  store("remoteControl");
  fake_ = FakeSystem{};
  fake_.screenRecording = true;
  auto& model = make();
  press(2);  // turn on without the permission, then continue
  ASSERT_EQ(model.step(), Step::finished);
  fake_.calls.clear();
  bool ended = false;
  asio::co_spawn(environment_.mainActor().executor(), model.confirmScreenAccessIfReady(),
                 [&](std::exception_ptr) { ended = true; });
  // The clock is not advanced here, so an end can only mean that no wait was begun.
  environment_.mainActor().runUntilIdle();
  EXPECT_TRUE(ended) << "returns at once";
  EXPECT_EQ(fake_.calls, Calls{});
}

TEST_F(OnboardingTest, EmptyClosuresDoNothing) {
  onMain([&] { model_.emplace(environment_.env(), Onboarding::System{}); });
  // An empty permission closure counts as not granted, so the screen-recording page is shown. That
  // page and the next then take two presses each, one to ask and one to move on.
  press();
  EXPECT_EQ(model_->step(), Step::screenRecording);
  press(2);
  EXPECT_EQ(model_->step(), Step::remoteControl);
  press(2);
  EXPECT_EQ(model_->step(), Step::finished);
  EXPECT_TRUE(model_->askedScreenRecording());
  press();  // would relaunch: nothing to call
  EXPECT_EQ(model_->step(), Step::finished);
}

}  // namespace
}  // namespace jx
