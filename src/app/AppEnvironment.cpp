/*
 * Wires the running application together and carries it from launch to quit. The constructor
 * gathers settings, clock, pool and folder into one environment, builds the platform and the
 * sharing controller on it, then gives the first-run setup callbacks that reach into that
 * controller. launch() starts the saved displays and sharing as detached work, and quit() ends
 * them the same way, with a time limit. The setup's callbacks refer to parts of the controller, so
 * the setup has to be destroyed before it.
 */
#include "app/AppEnvironment.h"

#include <boost/asio/steady_timer.hpp>

#include "core/Log.h"

namespace jx {

namespace {

// Longest time quit() waits before it calls `finished` anyway. The log text "timed out after 5 s"
// is a literal and has to change with this value.
constexpr auto kQuitLimit = std::chrono::seconds(5);

ServerController::Options controllerOptions(bool isTestRunner, std::optional<ProcessLaunch> launch,
                                            std::function<void()> quit, AppEnvironment::Desktop desktop) {
  ServerController::Options options;
  options.copyText = std::move(desktop.copyText);
  options.chooseFilesToSend = std::move(desktop.chooseFilesToSend);
  options.receiveFolder.pickFolder = std::move(desktop.chooseReceiveFolder);
  options.relaunch = RemoteControl::Relaunch{.launch = std::move(launch), .terminate = std::move(quit)};
  if (isTestRunner) {
    // Tests run several applications at once: each takes free ports and announces nothing.
    options.ports = {0, 0, 0, 0, 0};
    options.advertise = false;
  }
  return options;
}

// The data folder, made before anything reads it.
std::filesystem::path madeDataFolder() {
  auto folder = defaultDataFolder();
  // A failure is logged and the path returned all the same, so start-up goes on and the members
  // built from it still get a folder name.
  if (auto made = createFolders(folder, 0700); !made)
    log::logger("app")->error("The data folder could not be created: {}", made.error().message);
  return folder;
}

}  // namespace

// Members initialise in the class's declaration order: the environment takes the ones declared
// above it, and the controller needs both environment and platform. `launch` is copied into the
// controller's options because the login item reads it afterwards, while `quit` and `desktop` are
// moved, having no later use.
AppEnvironment::AppEnvironment(MainActor& mainActor, std::optional<ProcessLaunch> launch, std::function<void()> quit,
                               Desktop desktop)
    : settings_(SettingsStore::defaultFile()),
      dataFolder_(madeDataFolder()),
      environment_{mainActor, pool_, clock_, random_, settings_, dataFolder_, testRunnerFlagFromProcess(), {}, &io_, &fileIo_},
      platform_(mainActor),
      controller_(ServerController::create(environment_, platform_.services(),
                                           controllerOptions(environment_.isTestRunner, launch, std::move(quit),
                                                             std::move(desktop)))),
      loginItem_(mainActor, AutostartEntry(AutostartEntry::defaultFolder(),
                                           launch ? launch->executable : std::filesystem::path("/proc/self/exe"))),
      networkCheckWatcher_(environment_),
      // Avahi never tells of a refused network, so the probe hears of services found and of a daemon that
      // cannot be reached.
      localNetworkCheck_(environment_, {.start =
                                            [this](LocalNetworkCheck::Answers answers) {
                                              networkCheckWatcher_.start(std::move(answers.found),
                                                                         std::move(answers.unreachable));
                                            },
                                        .stop = [this] { networkCheckWatcher_.stop(); }}) {
  auto services = platform_.services();
  auto system = platformOnboardingSystem(services.captureAccess, services.captureService, localNetworkCheck_);
  // Held weakly so that the setup does not own the controller: a strong copy would keep it alive
  // past the destructor's reset and keep isIdle() from ever seeing a count of one.
  std::weak_ptr<ServerController> weak = controller_;
  system.startSharing = [weak] {
    if (auto controller = weak.lock(); controller && !controller->isRunning()) controller->turnOn();
  };
  // Captured by reference in the four callbacks below, which is valid only while the controller
  // lives.
  auto& control = controller_->control();
  system.hasControlPermission = [&control] { return control.hasPermission(); };
  system.chooseControl = [&control](bool on) { control.enableControl(on); };
  system.openControlSettings = [&control] { control.openAccessibilitySettings(); };
  system.reopen = [&control] { control.relaunchApp(); };
  onboarding_.emplace(environment_, std::move(system));
}

// The setup goes first because its callbacks hold a reference into the controller. The second
// reset drops just this object's share: a task still holding a copy would keep the controller
// alive, which is what isIdle() lets a caller check beforehand.
AppEnvironment::~AppEnvironment() {
  onboarding_.reset();
  controller_.reset();
}

void AppEnvironment::launch(bool withWindows) {
  if (environment_.isTestRunner) return;
  auto& controller = *controller_;
  spawnDetached(environment_.mainActor.executor(), controller.manager().restoreSavedDisplays(), "restore displays");
  if (withWindows && onboarding_->step() == Onboarding::Step::localNetwork) return;
  controller.turnOn();
}

void AppEnvironment::menuWillOpen() {
  controller_->menuWillOpen();
  loginItem_.refresh();
}

void AppEnvironment::becameActive() {
  loginItem_.refresh();
  onboarding_->recheckScreenRecording();
}

void AppEnvironment::quit(std::function<void()> finished) {
  auto log = log::logger("app");
  log->info("quitting: stopping captures and displays");
  // Shared by the time limit and the two tasks below. Whichever calls end() first runs `finished`;
  // `ended` turns later calls into no-ops, including one from a timer handler that was already
  // queued when the limit was cancelled.
  struct Ending {
    std::function<void()> finished;
    asio::steady_timer limit;
    bool ended = false;
    void end(const char* how) {
      if (ended) return;
      ended = true;
      limit.cancel();
      log::logger("app")->info("quitting: {}", how);
      finished();
    }
  };
  auto ending = std::make_shared<Ending>(Ending{std::move(finished), asio::steady_timer(environment_.mainActor.executor()), false});
  ending->limit.expires_after(kQuitLimit);
  // The handler owns a share of `ending`, which keeps the timer alive while it waits. Cancelling
  // completes the wait with an error, so the handler does nothing and lets go of its share.
  ending->limit.async_wait([ending](const boost::system::error_code& ec) {
    if (!ec) ending->end("timed out after 5 s");
  });

  auto& controller = *controller_;
  controller.coordinator().stopAll();
  controller.webRTC().stopAll();
  // The server's stop and the displays' teardown run side by side; the quit ends when both are done.
  auto remaining = std::make_shared<int>(2);
  // Counts 2 to 1 to 0, and the second call ends the quit. A plain int serves because both tasks
  // are spawned on the main actor's executor. If one of them never gets here, the time limit ends
  // the quit instead.
  auto done = [ending, remaining] {
    if (--*remaining == 0) ending->end("displays torn down and sharing stopped");
  };
  // The controller and `done` are passed as parameters, not captured: a coroutine copies its
  // parameters into its own frame, whereas captures would die with the temporary lambda at the end
  // of this statement.
  spawnDetached(
      environment_.mainActor.executor(),
      [](std::shared_ptr<ServerController> controller, std::function<void()> done) -> Task<void> {
        co_await controller->stop(StreamServer::StopReason::quitting);
        done();
      }(controller_, done),
      "stop sharing");
  spawnDetached(
      environment_.mainActor.executor(),
      [](ServerController& controller, std::function<void()> done) -> Task<void> {
        co_await controller.manager().tearDownAllDisplays();
        done();
      }(controller, done),
      "tear down displays");
}

}  // namespace jx
