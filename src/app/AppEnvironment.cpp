#include "app/AppEnvironment.h"

#include "core/Log.h"
#include "platform/x11/XTestEventPoster.h"
#include "remote/DisplayBounds.h"
#include "remote/ServerConnection.h"

namespace jx {

namespace {

// Without an X display nothing can be posted: the permission reads as missing.
EventPoster unavailablePoster() {
  return EventPoster{.hasAccess = [] { return false; }, .requestAccess = [] {}, .post = [](const SystemEvent&) {}};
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
}

AppEnvironment::~AppEnvironment() = default;

void AppEnvironment::connectViewerServer(const std::shared_ptr<StreamServer>& server) {
  connectToServer(*remoteControl_, server);
}

void AppEnvironment::useDisplays(const VirtualDisplayManager& manager, const ScreenDirectory* screens,
                                 DisplayServices& displays) {
  displayBounds_ = displayBounds(manager, screens, displays);
}

}  // namespace jx
