#pragma once
// The first-run setup: the steps that walk the user through local-network access, screen recording and
// (optionally) remote control, how far the user got (kept under "setupStep"), what each page's buttons do,
// and at the end hiding the setup or starting the application again so new permissions take effect.
//
// The model reaches the platform only through `Onboarding::System`, closures given at construction, so the
// steps run without windows, permissions or network in tests. Confined to the main actor.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Environment.h"
#include "core/Observed.h"
#include "protocol/RawValue.h"

namespace jx {

namespace net {
class AvahiServiceBrowser;
}
class LocalNetworkCheck;
class ScreenCaptureAccess;
class ScreenCaptureService;

// Watches for this system's own service on the local network: the first result shows that local-network
// access works. Browses through Avahi; confined to the main actor.
class LocalNetworkWatcher {
 public:
  explicit LocalNetworkWatcher(Environment& env);
  ~LocalNetworkWatcher();
  LocalNetworkWatcher(const LocalNetworkWatcher&) = delete;
  LocalNetworkWatcher& operator=(const LocalNetworkWatcher&) = delete;

  // Starts browsing; every update that finds the service schedules one call of `found` on the main actor,
  // and every time the daemon cannot be reached one of `unreachable`. Does nothing while browsing already.
  void start(std::function<void()> found, std::function<void()> unreachable = {});
  // Stops browsing; calls already scheduled do nothing. The browser is taken down on the thread pool, so a
  // daemon that does not answer cannot hold the main actor.
  void stop();
  bool isWatching() const { return browser_ != nullptr; }

 private:
  Environment& env_;
  std::shared_ptr<net::AvahiServiceBrowser> browser_;
  // The running start's callbacks; what the browser schedules holds them weakly.
  struct Callbacks {
    std::function<void()> found;
    std::function<void()> unreachable;
  };
  std::shared_ptr<Callbacks> callbacks_;
};

class Onboarding {
 public:
  // In order; the next step of a step is the next one here.
  enum class Step { localNetwork, screenRecording, remoteControl, finished };
  static constexpr std::array<Step, 4> allSteps{Step::localNetwork, Step::screenRecording, Step::remoteControl,
                                                Step::finished};

  static constexpr std::string_view kStepKey = "setupStep";
  // Stored under the key once the setup is complete.
  static constexpr std::string_view kDone = "done";

  // The platform's effects. An empty closure does nothing (a question to it answers false).
  struct System {
    // Whether screen recording is granted now.
    std::function<bool()> hasScreenRecording;
    // Asks for screen recording (a system with a permission prompts the first time).
    std::function<void()> requestScreenRecording;
    std::function<void()> openScreenRecordingSettings;
    // Takes a tiny still picture, so that a system that guards direct screen access asks now; the outcome is
    // ignored. On the main actor.
    std::function<Task<void>()> confirmScreenAccess;
    // Turns sharing on unless it runs (clearing the controller's last error first).
    std::function<void()> startSharing;
    // Starts the local-network probe, whose result the Permissions page and the closing page show; stops it.
    std::function<void()> checkLocalNetwork;
    std::function<void()> stopCheckingLocalNetwork;
    // Whether input may be posted (taken once when remote control was made).
    std::function<bool()> hasControlPermission;
    // Sets Allow Remote Control, asking for the permission when turning it on without it.
    std::function<void(bool)> chooseControl;
    std::function<void()> openControlSettings;
    // Starts the application again once this process has ended, then quits; returns when it cannot.
    std::function<void()> reopen;
  };

  // Under the test runner the step is none and nothing is read or stored; otherwise the step comes from
  // "setupStep". A stored screen-recording step moves on at once when recording is granted already.
  Onboarding(Environment& env, System system);
  ~Onboarding();
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // Observed: the page to show (none: no setup), and what was asked during this run.
  std::optional<Step> step() const { return step_.get(); }
  bool asked() const { return asked_.get(); }
  bool askedScreenRecording() const { return askedScreenRecording_.get(); }
  bool askedControl() const { return askedControl_.get(); }
  bool startedWithScreenRecording() const { return startedWithScreenRecording_; }
  const System& system() const { return system_; }

  // The primary button of every page.
  void continuePressed();
  // To the next step (skipping screen recording when it was granted at launch); stores it.
  void advance();
  // The end: relaunch when a permission was asked for during this run, else hide the setup for good.
  void finish();
  // The application became active while the screen-recording page shows.
  void recheckScreenRecording();
  // The closing page's task: after a second, confirms screen access when nothing is missing. Stops early
  // when its task is cancelled.
  Task<void> confirmScreenAccessIfReady();
  // The "Open System Settings" buttons.
  void openSettings();
  // "Not Now" on the remote-control page.
  void declineControl();

 private:
  void save(std::string_view marker);
  bool hasScreenRecording() const;
  static void call(const std::function<void()>& effect);

  Environment& env_;
  const System system_;
  const bool persists_;
  bool startedWithScreenRecording_ = false;
  Observed<std::optional<Step>> step_;
  Observed<bool> asked_{false};
  Observed<bool> askedScreenRecording_{false};
  Observed<bool> askedControl_{false};
  // What callbacks and the closing page's task hold weakly.
  std::shared_ptr<Onboarding*> lifetime_;
};

template <>
struct RawValues<Onboarding::Step> {
  static constexpr std::array<std::string_view, 4> texts{"localNetwork", "screenRecording", "remoteControl",
                                                         "finished"};
  static constexpr std::optional<Onboarding::Step> fallback = std::nullopt;
};

// The closures this platform answers itself: screen recording through the capture permission (granted on X)
// and a still picture from the capture service, the local network through `check`. The ones that need the
// sharing controller (startSharing, hasControlPermission, chooseControl, openControlSettings, reopen) are left
// empty for the caller to fill. Everything given must outlive the model.
Onboarding::System platformOnboardingSystem(ScreenCaptureAccess& access, ScreenCaptureService& service,
                                            LocalNetworkCheck& check);

}  // namespace jx
