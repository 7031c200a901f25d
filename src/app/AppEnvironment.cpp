#include "app/AppEnvironment.h"

#include <boost/asio/steady_timer.hpp>

#include "core/Log.h"
#include "server/AvahiPublishing.h"

namespace jx {

namespace {

constexpr auto kQuitLimit = std::chrono::seconds(5);

ServerController::Options controllerOptions(bool isTestRunner, std::optional<ProcessLaunch> launch,
                                            std::function<void()> quit) {
  ServerController::Options options;
  options.relaunch = RemoteControl::Relaunch{.launch = std::move(launch), .terminate = std::move(quit)};
  if (isTestRunner) {
    // Tests run several applications at once: each takes free ports and announces nothing.
    options.ports = {0, 0, 0, 0, 0};
    options.advertise = false;
  } else {
    options.servicePublisher = makeAvahiServicePublisher();
  }
  return options;
}

}  // namespace

AppEnvironment::AppEnvironment(MainActor& mainActor, std::optional<ProcessLaunch> launch, std::function<void()> quit)
    : settings_(SettingsStore::defaultFile()),
      dataFolder_(defaultDataFolder()),
      environment_{mainActor, pool_, clock_, random_, settings_, dataFolder_, testRunnerFlagFromProcess()},
      platform_(mainActor) {
  if (auto made = createFolders(dataFolder_.root(), 0700); !made)
    log::logger("app")->error("The data folder could not be created: {}", made.error().message);
  controller_ = ServerController::create(environment_, platform_.services(),
                                         controllerOptions(environment_.isTestRunner, std::move(launch), std::move(quit)));
}

AppEnvironment::~AppEnvironment() { controller_.reset(); }

void AppEnvironment::launch() {
  if (environment_.isTestRunner) return;
  auto& controller = *controller_;
  spawnDetached(environment_.mainActor.executor(), controller.manager().restoreSavedDisplays(), "restore displays");
  controller.turnOn();
}

void AppEnvironment::quit(std::function<void()> finished) {
  auto log = log::logger("app");
  log->info("quitting: stopping captures and displays");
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
  ending->limit.async_wait([ending](const boost::system::error_code& ec) {
    if (!ec) ending->end("timed out after 5 s");
  });

  auto& controller = *controller_;
  controller.coordinator().stopAll();
  controller.webRTC().stopAll();
  spawnDetached(environment_.mainActor.executor(), controller.stop(), "stop sharing");
  spawnDetached(
      environment_.mainActor.executor(),
      [](ServerController& controller, std::shared_ptr<Ending> ending) -> Task<void> {
        co_await controller.manager().tearDownAllDisplays();
        ending->end("displays torn down");
      }(controller, ending),
      "tear down displays");
}

}  // namespace jx
