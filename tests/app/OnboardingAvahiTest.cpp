// The first-run setup on a private local network: the real local-network probe browsing through a private
// avahi-daemon, and the platform's own closures.

#include <gtest/gtest.h>
#include <signal.h>

#include "shell/LocalNetworkCheck.h"
#include "shell/Onboarding.h"
#include "fakes/FakeScreenCapture.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "server/AvahiPublishing.h"
#include "support/PrivateAvahi.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Step = Onboarding::Step;
using Result = LocalNetworkCheck::Result;

class OnboardingAvahiTest : public ::testing::Test {
 protected:
  template <class Work>
  auto onMain(Work work) {
    return test::runOn(environment->mainActor().executor(), work, &environment->mainActor());
  }
  void SetUp() override {
    ASSERT_TRUE(test::PrivateAvahi::enterNamespaces("jx-test-host"));
    avahi.emplace();
    // Threads only now: the namespaces need a single-threaded process.
    environment.emplace();
    environment->env().isTestRunner = false;
    watcher.emplace(environment->env());
    onMain([&] {
      check.emplace(environment->env(),
                    LocalNetworkCheck::Browse{.start =
                                                  [this](LocalNetworkCheck::Answers answers) {
                                                    watcher->start(std::move(answers.found),
                                                                   std::move(answers.unreachable));
                                                  },
                                              .stop = [this] { watcher->stop(); }});
    });
  }
  void TearDown() override {
    if (!environment) return;
    onMain([&] {
      model.reset();
      check.reset();
      watcher.reset();
    });
    publisher.reset();
    environment.reset();
  }

  // The platform's closures; sharing "starts" by announcing the service as the server does.
  void makeModel() {
    auto system = platformOnboardingSystem(access, capture, *check);
    system.startSharing = [this] {
      ++sharingStarts;
      publisher = makeAvahiServicePublisher("Test Mac");
      publisher->publish(8379, {{"ws", "8378"}});
    };
    onMain([&] { model.emplace(environment->env(), std::move(system)); });
  }
  void expectUnreachableAtOnce();
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return environment->mainActor().runUntil(done, limit);
  }
  std::string stored() {
    auto value = environment->env().settings.value(Onboarding::kStepKey);
    return value && value->is_string() ? value->get<std::string>() : "(missing)";
  }

  std::optional<test::PrivateAvahi> avahi;
  std::optional<test::TestEnvironment> environment;
  X11ScreenCaptureAccess access;
  test::FakeScreenCapture capture{{ShareableDisplay{1, 1920, 1080, 60}}};
  std::optional<LocalNetworkWatcher> watcher;
  std::optional<LocalNetworkCheck> check;
  std::unique_ptr<ServicePublisher> publisher;
  std::optional<Onboarding> model;
  int sharingStarts = 0;
};

TEST_F(OnboardingAvahiTest, OnePressMovesOnAndTheProbeSeesTheAnnouncedService) {
  avahi->startBus();
  avahi->startDaemon();
  ASSERT_FALSE(HasFailure());
  makeModel();
  // On X screen recording is granted from the start, so the next step is remote control.
  EXPECT_TRUE(model->startedWithScreenRecording());
  ASSERT_EQ(model->step(), Step::localNetwork);

  onMain([&] { model->continuePressed(); });
  EXPECT_EQ(model->step(), Step::remoteControl);
  EXPECT_EQ(stored(), "remoteControl");
  EXPECT_EQ(sharingStarts, 1);
  EXPECT_TRUE(watcher->isWatching()) << "the probe runs on";
  EXPECT_TRUE(check->isChecking());
  EXPECT_TRUE(runUntil([&] { return check->result() == Result::allowed; }, 20s))
      << "the browser never saw the service; daemon log:\n"
      << avahi->daemonLog();
  // The setup's end stops the probe, and the result stays.
  onMain([&] { model->declineControl(); });
  ASSERT_EQ(model->step(), Step::finished);
  onMain([&] { model->continuePressed(); });
  EXPECT_FALSE(watcher->isWatching());
  EXPECT_EQ(check->result(), Result::allowed);
}

// Every way the probe can fail ends in a result that says what is wrong, within its checking period, without
// holding up the step.
void OnboardingAvahiTest::expectUnreachableAtOnce() {
  makeModel();
  auto pressed = std::chrono::steady_clock::now();
  onMain([&] { model->continuePressed(); });
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s) << "the probe waited for the daemon";
  EXPECT_EQ(model->step(), Step::remoteControl);
  EXPECT_TRUE(runUntil([&] { return check->result() == Result::unreachable; }, 5s)) << avahi->daemonLog();
  environment->clock().advance(LocalNetworkCheck::kCheckingPeriod);
  EXPECT_TRUE(runUntil([&] { return !check->isChecking(); }, 5s));
  EXPECT_EQ(check->result(), Result::unreachable) << "the period's end keeps what the probe learnt";
}

TEST_F(OnboardingAvahiTest, WithoutTheSystemBusTheProbeSaysAvahiCannotBeReached) {
  expectUnreachableAtOnce();
}

TEST_F(OnboardingAvahiTest, WithoutTheDaemonTheProbeSaysAvahiCannotBeReachedAndSeesItsLateArrival) {
  avahi->startBus();
  ASSERT_FALSE(HasFailure());
  expectUnreachableAtOnce();
  // The daemon arrives late: the announcement is seen then.
  avahi->startDaemon();
  EXPECT_TRUE(runUntil([&] { return check->result() == Result::allowed; }, 20s)) << avahi->daemonLog();
}

TEST_F(OnboardingAvahiTest, AServiceNotAnnouncedEndsNotFoundAtThePeriodsEndAndALateOneIsSeen) {
  avahi->startBus();
  avahi->startDaemon();
  ASSERT_FALSE(HasFailure());
  // Sharing that announces nothing (it failed to start).
  onMain([&] {
    model.emplace(environment->env(), platformOnboardingSystem(access, capture, *check));
    model->continuePressed();
  });
  EXPECT_EQ(model->step(), Step::remoteControl);
  EXPECT_TRUE(check->isChecking());
  environment->clock().advance(LocalNetworkCheck::kCheckingPeriod);
  EXPECT_TRUE(runUntil([&] { return !check->isChecking(); }, 5s));
  EXPECT_EQ(check->result(), Result::notFound);

  // A service showing up while the probe still browses is seen.
  auto late = avahi->publishElsewhere("Late", std::string(kStreamServiceType), 9);
  EXPECT_TRUE(runUntil([&] { return check->result() == Result::allowed; }, 20s)) << avahi->daemonLog();
  EXPECT_EQ(stored(), "remoteControl");
}

TEST_F(OnboardingAvahiTest, StoppingDoesNotWaitForAHungDaemon) {
  avahi->startBus();
  avahi->startDaemon();
  ASSERT_FALSE(HasFailure());
  int found = 0;
  // The bus shows when the browser's thread has called the daemon: it then waits for an answer that does not come.
  test::TempFolder folder;
  const auto calls = folder.path() / "calls.log";
  test::ChildProcess monitor({"dbus-monitor", "--system", "type='method_call',destination='org.freedesktop.Avahi'"},
                             calls);
  // Its own name taken from it: the monitor is in place.
  ASSERT_TRUE(test::eventually([&] { return test::readFile(calls).find("NameLost") != std::string::npos; }))
      << test::readFile(calls);
  avahi->daemon().signal(SIGSTOP);
  onMain([&] { watcher->start([&] { ++found; }); });
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile(calls).find("destination=org.freedesktop.Avahi") != std::string::npos;
  })) << test::readFile(calls);
  auto stopping = std::chrono::steady_clock::now();
  onMain([&] { watcher->stop(); });
  auto took = std::chrono::steady_clock::now() - stopping;
  avahi->daemon().signal(SIGCONT);
  EXPECT_LT(took, 1s) << "stop waited for the daemon";
  EXPECT_FALSE(watcher->isWatching());

  // Started again, it works as before; the stopped one reports nothing.
  auto service = avahi->publishElsewhere("Somebody", std::string(kStreamServiceType), 9);
  int foundAgain = 0;
  onMain([&] { watcher->start([&] { ++foundAgain; }); });
  EXPECT_TRUE(runUntil([&] { return foundAgain > 0; }, 20s)) << avahi->daemonLog();
  EXPECT_EQ(found, 0);
}

TEST_F(OnboardingAvahiTest, PlatformClosuresAnswerForX) {
  makeModel();
  const auto& system = model->system();
  EXPECT_TRUE(system.hasScreenRecording());
  system.requestScreenRecording();
  system.openScreenRecordingSettings();
  // The still picture of the first display is taken.
  bool confirmed = false;
  asio::co_spawn(environment->mainActor().executor(), system.confirmScreenAccess(),
                 [&](std::exception_ptr) { confirmed = true; });
  ASSERT_TRUE(runUntil([&] { return confirmed; }, 5s));
  EXPECT_EQ(capture.imageCaptures(), 1);
  EXPECT_FALSE(system.hasControlPermission) << "left to the sharing controller's owner";
  EXPECT_FALSE(system.chooseControl);
  EXPECT_FALSE(system.openControlSettings);
  EXPECT_FALSE(system.reopen);
}

}  // namespace
}  // namespace jx
