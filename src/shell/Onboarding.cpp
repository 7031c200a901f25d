/*
 * Drives the setup as a small state machine: continuePressed() acts on the current step, and
 * advance() moves to the next one and stores it, so a relaunch resumes there. Permission pages
 * take two presses when the first one's request leaves the page showing. What was asked during the
 * run decides how finish() ends: by reopening the application, or by storing kDone and clearing
 * the step. The watcher here is separate from that: it carries browser events from the browser's
 * thread to the main actor.
 */
#include "shell/Onboarding.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "capture/CaptureController.h"
#include "core/Log.h"
#include "platform/net/AvahiServiceBrowser.h"
#include "server/ServicePublisher.h"
#include "shell/LocalNetworkCheck.h"

namespace jx {

LocalNetworkWatcher::LocalNetworkWatcher(Environment& env) : env_(env) {}

LocalNetworkWatcher::~LocalNetworkWatcher() {
  stop();
}

void LocalNetworkWatcher::start(std::function<void()> found, std::function<void()> unreachable) {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  if (browser_) return;
  callbacks_ = std::make_shared<Callbacks>(Callbacks{std::move(found), std::move(unreachable)});
  std::weak_ptr<Callbacks> weak = callbacks_;
  auto main = env_.mainActor.executor();
  // Both run on the browser's thread and schedule one call each.
  auto call = [weak, main](std::function<void()> Callbacks::*which) {
    asio::post(main, [weak, which] {
      // The locked pointer keeps the callbacks alive through the call, even if the callback itself
      // calls stop().
      auto callbacks = weak.lock();
      if (callbacks && (*callbacks).*which) ((*callbacks).*which)();
    });
  };
  auto resultsChanged = [call](const std::vector<std::string>& names) {
    // An update with no names means the service is not seen, which is not reported.
    if (!names.empty()) call(&Callbacks::found);
  };
  browser_ = std::make_shared<net::AvahiServiceBrowser>(std::string(kStreamServiceType), std::move(resultsChanged),
                                                        [call] { call(&Callbacks::unreachable); });
}

void LocalNetworkWatcher::stop() {
  // Calls already posted now find nothing to lock. A later start() makes a new block, so they
  // cannot reach its callbacks either.
  callbacks_.reset();
  if (!browser_) return;
  // The move leaves browser_ null at once, so a new start() can follow while the pool is still
  // destroying the old browser.
  asio::post(env_.pool.executor(), [browser = std::move(browser_)] {});
}

Onboarding::Onboarding(Environment& env, System system)
    : env_(env),
      system_(std::move(system)),
      persists_(!env.isTestRunner),
      lifetime_(std::make_shared<Onboarding*>(this)) {
  std::optional<Step> step;
  if (persists_) {
    // The first step stands when nothing is stored, the value is not a string, or its text names
    // no step.
    step = Step::localNetwork;
    if (auto stored = env_.settings.value(kStepKey); stored && stored->is_string()) {
      const auto& text = stored->get_ref<const std::string&>();
      if (text == kDone) {
        step = std::nullopt;
      } else if (auto named = fromRawValue<Step>(text)) {
        step = named;
      }
    }
  }
  // Read once and kept for the run: a grant made later does not change which steps advance()
  // skips.
  startedWithScreenRecording_ = hasScreenRecording();
  step_.set(step);
  if (step == Step::screenRecording && startedWithScreenRecording_) advance();
}

Onboarding::~Onboarding() = default;

void Onboarding::save(std::string_view marker) {
  if (!persists_) return;
  if (!env_.settings.set(kStepKey, std::string(marker)))
    log::logger("app")->warn("the setup step \"{}\" could not be stored", marker);
}

bool Onboarding::hasScreenRecording() const {
  return system_.hasScreenRecording && system_.hasScreenRecording();
}

void Onboarding::call(const std::function<void()>& effect) {
  if (effect) effect();
}

void Onboarding::advance() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  auto current = step_.get();
  // The last step has index 3, so looking up the one after it would read past the four entries of
  // allSteps.
  if (!current || *current == Step::finished) return;
  auto next = allSteps[static_cast<std::size_t>(*current) + 1];
  // From localNetwork, index 0, the next entry is screenRecording; with recording granted at
  // launch the user goes straight to remoteControl.
  if (next == Step::screenRecording && startedWithScreenRecording_) next = Step::remoteControl;
  step_.set(next);
  // asked_ belongs to the page showing, so the next page starts with its first press unused.
  asked_.set(false);
  save(rawValue(next));
}

void Onboarding::continuePressed() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  auto current = step_.get();
  if (!current) return advance();
  switch (*current) {
    case Step::localNetwork:
      // Nothing here asks the user: the probe runs on while the next pages show, and says what it found on
      // the Permissions page and the closing page.
      call(system_.startSharing);
      call(system_.checkLocalNetwork);
      return advance();
    case Step::screenRecording:
      // The second press moves on whether or not recording was granted, so a refusal does not hold
      // up the setup.
      if (asked_.get()) return advance();
      asked_.set(true);
      // Stays false when recording was granted at launch, since this request then gives no reason
      // to reopen.
      askedScreenRecording_.set(!startedWithScreenRecording_);
      call(system_.requestScreenRecording);
      return;
    case Step::remoteControl:
      if (asked_.get()) return advance();
      if (system_.chooseControl) system_.chooseControl(true);
      // Looked at only after chooseControl(true), which may ask for the permission. If it is
      // granted by now, the page is left at once and askedControl_ stays false, so remote control
      // causes no relaunch.
      if (system_.hasControlPermission && system_.hasControlPermission()) return advance();
      asked_.set(true);
      askedControl_.set(true);
      // The page stays, but a relaunch lands on the closing page.
      save(rawValue(Step::finished));
      return;
    case Step::finished:
      return finish();
  }
}

void Onboarding::finish() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  // Returns with the step and the stored marker untouched. After the relaunch both flags start
  // false, so finishing then stores kDone.
  if (askedScreenRecording_.get() || askedControl_.get()) return call(system_.reopen);
  // The probe the first step started ends with the setup.
  if (step_.get()) call(system_.stopCheckingLocalNetwork);
  step_.set(std::nullopt);
  save(kDone);
}

void Onboarding::recheckScreenRecording() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  // Needs asked_, so the page does not move on by itself before its button has been pressed.
  if (step_.get() == Step::screenRecording && asked_.get() && hasScreenRecording()) advance();
}

Task<void> Onboarding::confirmScreenAccessIfReady() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  if (step_.get() != Step::finished || askedScreenRecording_.get() || askedControl_.get() || !hasScreenRecording())
    co_return;
  // Taken before the sleep, because the model may be destroyed while this coroutine is suspended;
  // no member may be touched afterwards until this has been checked.
  std::weak_ptr<Onboarding*> alive = lifetime_;
  // An interrupted sleep is ignored; the cancellation is looked at afterwards.
  co_await asyncSleep(env_.clock, std::chrono::seconds(1), asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || alive.expired()) co_return;
  if (system_.confirmScreenAccess) co_await system_.confirmScreenAccess();
}

void Onboarding::openSettings() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  auto current = step_.get();
  // With no step showing, both comparisons are false and nothing opens.
  if (current == Step::screenRecording || current == Step::finished) return call(system_.openScreenRecordingSettings);
  if (current == Step::remoteControl) call(system_.openControlSettings);
}

void Onboarding::declineControl() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  if (step_.get() != Step::remoteControl) return;
  if (system_.chooseControl) system_.chooseControl(false);
  advance();
}

namespace {

Task<void> probeIgnoringOutcome(ScreenCaptureAccess& access, ScreenCaptureService& service) {
  (void)co_await probeScreenCapture(access, service);
}

}  // namespace

Onboarding::System platformOnboardingSystem(ScreenCaptureAccess& access, ScreenCaptureService& service,
                                            LocalNetworkCheck& check) {
  Onboarding::System system;
  system.hasScreenRecording = [&access] { return access.preflight(); };
  system.requestScreenRecording = [&access] { access.request(); };
  system.openScreenRecordingSettings = [] { openScreenRecordingSettings(); };
  // The coroutine is a free function taking both references as parameters, so they live in its own
  // frame and it does not depend on this closure's captures after suspending.
  system.confirmScreenAccess = [&access, &service] { return probeIgnoringOutcome(access, service); };
  system.checkLocalNetwork = [&check] { check.start(); };
  system.stopCheckingLocalNetwork = [&check] { check.stop(); };
  return system;
}

}  // namespace jx
