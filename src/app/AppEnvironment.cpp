#include "app/AppEnvironment.h"

#include <future>

#include "core/Log.h"
#include "net/ServerIdentity.h"
#include "platform/x11/XTestEventPoster.h"
#include "remote/DisplayBounds.h"
#include "remote/ServerConnection.h"
#include "server/AvahiPublishing.h"

namespace jx {

namespace {

// Without an X display nothing can be posted: the permission reads as missing.
EventPoster unavailablePoster() {
  return EventPoster{.hasAccess = [] { return false; }, .requestAccess = [] {}, .post = [](const SystemEvent&) {}};
}

// Six decimal digits, leading zeros kept.
std::string newPin(SecureRandom& random) {
  std::string pin = std::to_string(random.uniform(1'000'000));
  return std::string(6 - pin.size(), '0') + pin;
}

Task<void> startLogged(std::shared_ptr<StreamServer> server) {
  try {
    co_await server->start();
  } catch (const std::exception& error) {
    log::logger("app")->error("The viewer server could not start: {}", error.what());
  }
}

}  // namespace

AppEnvironment::AppEnvironment(MainActor& mainActor, std::optional<ProcessLaunch> launch, std::function<void()> quit)
    : settings_(SettingsStore::defaultFile()),
      dataFolder_(defaultDataFolder()),
      environment_{mainActor, pool_, clock_, random_, settings_, dataFolder_, testRunnerFlagFromProcess()} {
  auto log = log::logger("app");
  if (auto made = createFolders(dataFolder_.root(), 0700); !made)
    log->error("The data folder could not be created: {}", made.error().message);
  if (auto source = x11::XFixesCursorSource::open({})) {
    cursorSource_ = std::move(*source);
    pointerShapeWatcher_ = std::make_shared<PointerShapeWatcher>(environment_, *cursorSource_);
  } else {
    log->info("the pointer's shape cannot be watched: {}", source.error());
  }

  EventPoster poster = unavailablePoster();
  InputInjector::PointerLocation pointerLocation;
  if (auto opened = x11::XTestEventPoster::open(""); opened) {
    eventPoster_ = std::move(*opened);
    poster = EventPoster::live(eventPoster_);
    pointerLocation = [xtest = eventPoster_] { return xtest->pointerLocation(); };
  } else {
    log->info("remote control has no X display to post input to: {}", opened.error());
  }
  remoteControl_ = std::make_unique<RemoteControl>(
      environment_, std::move(poster), std::move(pointerLocation),
      [this](const Uuid& display) { return displayBounds_ ? displayBounds_(display) : std::nullopt; },
      RemoteControl::Relaunch{.launch = std::move(launch), .terminate = std::move(quit)});

  StreamServer::Configuration configuration;
  configuration.identityLabel = std::string(ServerIdentity::kLabel);
  if (environment_.isTestRunner) {
    // Tests run several applications at once: each takes free ports.
    configuration.requestedHTTPPort = configuration.requestedWebSocketPort = 0;
    configuration.requestedSecureWebSocketPort = configuration.requestedSecureHTTPPort = 0;
    // Nor do they announce themselves on the machine's own network.
    configuration.advertise = false;
  } else {
    configuration.servicePublisher = makeAvahiServicePublisher();
  }
  // The displays come with the display manager's composition; until then none is offered.
  server_ = StreamServer::make(
      environment_, PairedDeviceStore(dataFolder_),
      []() -> Task<std::vector<DisplaySummary>> { co_return std::vector<DisplaySummary>{}; }, std::move(configuration));
  std::promise<void> ready;
  asio::post(server_->executor(), [&] {
    server_->setPin(newPin(random_));
    ready.set_value();
  });
  ready.get_future().wait();
  connectViewerServer(server_);
}

AppEnvironment::~AppEnvironment() {
  std::promise<void> stopped;
  asio::post(server_->executor(), [&] {
    server_->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  server_.reset();
}

void AppEnvironment::startServer() {
  spawnDetached(pool_.executor(), startLogged(server_), "viewer server start");
}

void AppEnvironment::connectViewerServer(const std::shared_ptr<StreamServer>& server) {
  connectToServer(*remoteControl_, server);
}

void AppEnvironment::useDisplays(const VirtualDisplayManager& manager, const ScreenDirectory* screens,
                                 DisplayServices& displays) {
  displayBounds_ = displayBounds(manager, screens, displays);
}

}  // namespace jx
