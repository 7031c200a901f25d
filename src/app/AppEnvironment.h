#pragma once
// The real surroundings of the running application: system clock and random source, the settings file, the
// data folder, the shared thread pool and the X display's platform services; and the sharing controller,
// which builds every sharing component from them.

#include <functional>
#include <memory>
#include <optional>

#include "shell/LocalNetworkCheck.h"
#include "shell/LoginItem.h"
#include "shell/Onboarding.h"
#include "core/Environment.h"
#include "platform/system/Relaunch.h"
#include "sharing/ServerController.h"
#include "sharing/X11SharingPlatform.h"

namespace jx {

class AppEnvironment {
 public:
  // What the desktop offers where there is one (a run with windows); empty in a headless run.
  struct Desktop {
    std::function<void(const std::string&)> copyText;
    std::function<void(std::function<void(std::vector<std::filesystem::path>)>)> chooseFilesToSend;
    std::function<void(const std::filesystem::path&, std::function<void(std::optional<std::filesystem::path>)>)>
        chooseReceiveFolder;
  };

  // `launch`: how this process was started (for the relaunch); `quit` ends the run in order.
  explicit AppEnvironment(MainActor& mainActor, std::optional<ProcessLaunch> launch = std::nullopt,
                          std::function<void()> quit = {}, Desktop desktop = {});
  // The controller goes first, while the platform and the pool are still there.
  ~AppEnvironment();
  AppEnvironment(const AppEnvironment&) = delete;
  AppEnvironment& operator=(const AppEnvironment&) = delete;

  Environment& environment() { return environment_; }
  ServerController& controller() { return *controller_; }
  LoginItem& loginItem() { return loginItem_; }
  Onboarding& onboarding() { return *onboarding_; }
  LocalNetworkCheck& localNetworkCheck() { return localNetworkCheck_; }
  X11SharingPlatform& platform() { return platform_; }

  // After start-up: brings the saved displays back one after another and turns sharing on (neither waited
  // for), unless the first-run setup waits at its first step, which starts sharing itself; a run without
  // windows shows no setup and always starts. Under the test runner nothing happens.
  void launch(bool withWindows);
  // A menu opens, or the application becomes active: what they show is read again.
  void menuWillOpen();
  void becameActive();
  // Stops the streams, stops the server (every viewer is told it goes away) and takes the virtual displays down;
  // `finished` runs once the displays are down and the viewers' sockets have ended, or after 5 s.
  void quit(std::function<void()> finished);
  // No task of the controller's is under way any more: it can go on the main actor, where its parts live.
  bool isIdle() const { return controller_.use_count() == 1; }

 private:
  SystemClock clock_;
  SystemRandom random_;
  SettingsStore settings_;
  DataFolder dataFolder_;
  ThreadPool pool_;
  // The viewers' connections do their reads and writes here.
  IoThreads io_{1};
  IoThreads fileIo_{1};
  Environment environment_;
  X11SharingPlatform platform_;
  std::shared_ptr<ServerController> controller_;
  LoginItem loginItem_;
  // The probe of local-network access that the setup starts and the Permissions page shows.
  LocalNetworkWatcher networkCheckWatcher_;
  LocalNetworkCheck localNetworkCheck_;
  std::optional<Onboarding> onboarding_;
};

}  // namespace jx
