// Starting, stopping and refreshing sharing, and the offered display list.

#include <boost/asio/post.hpp>

#include "remote/PointerShapeRouting.h"
#include "sharing/ServerController.h"

namespace jx {

// Lists every saved virtual display, connected or not, followed by the physical screens when those
// are shared. A display saved as 1920x1080 but now running at 1280x720 is listed as 1280x720; once
// disconnected it is listed at the saved size again.
std::vector<DisplaySummary> ServerController::displaySummaries(const VirtualDisplayManager& manager,
                                                               const ScreenDirectory* screens, bool sharesScreens) {
  std::vector<DisplaySummary> list;
  const auto& live = manager.displays();
  for (const auto& configuration : manager.configurations()) {
    auto active =
        std::find_if(live.begin(), live.end(), [&](const auto& display) { return display.id() == configuration.id; });
    const bool connected = active != live.end();
    // A live display is offered at the size its mode has now, which may differ from the size saved.
    const auto size = connected ? active->size()
                                : VirtualDisplayManager::ActiveDisplay::Size{configuration.width, configuration.height};
    list.push_back({configuration.id, configuration.name, int(size.width), int(size.height), configuration.hiDPI,
                    connected, false, false});
  }
  // `screens` may be null, in which case only virtual displays are listed.
  if (sharesScreens && screens) {
    for (const auto& screen : screens->screens())
      list.push_back({screen.id, screen.name, int(screen.width), int(screen.height), screen.hiDPI, true, true, false});
  }
  return list;
}

// One at a time: each operation waits for the one asked before it. A start asked while another start runs, or
// waits its turn, shares that start's outcome; a stop ends that sharing, so later starts start anew.
Task<void> ServerController::start() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  // The local pointer keeps the outcome alive while waiting, since the member may be reset
  // meanwhile. Every joined caller gets the same exception as the start it joined.
  if (auto joined = joinableStart_) {
    if (auto outcome = co_await joined->wait(); outcome.error) std::rethrow_exception(outcome.error);
    co_return;
  }
  auto self = shared_from_this();
  auto outcome = std::make_shared<SharedOutcome<StartOutcome>>();
  joinableStart_ = outcome;
  // Taking a place in the queue happens before the first suspension, so the order of calls is the
  // order of work. For start A, stop B, start C: B waits for A and C waits for B. B has also
  // cleared `joinableStart_`, so C does not join A.
  auto previous = std::exchange(lastOperation_, std::make_shared<SharedOutcome<bool>>());
  auto mine = lastOperation_;
  if (previous) co_await previous->wait();
  std::exception_ptr error;
  try {
    co_await startSteps();
  } catch (...) {
    // The error is held until both outcomes are set; thrown from here, it would leave joined
    // callers and the next operation waiting forever.
    error = std::current_exception();
  }
  // A stop, or a start asked after it, may have changed this member during the waits, so only this
  // start's own entry is cleared.
  if (joinableStart_ == outcome) joinableStart_.reset();
  outcome->set(StartOutcome{error});
  mine->set(true);
  if (error) std::rethrow_exception(error);
}

Task<void> ServerController::stop(StreamServer::StopReason reason) {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  auto self = shared_from_this();
  // Cleared before waiting, so a start asked from now on queues behind this stop. A start already
  // running is not interrupted; the stop waits for it to end.
  joinableStart_.reset();
  auto previous = std::exchange(lastOperation_, std::make_shared<SharedOutcome<bool>>());
  auto mine = lastOperation_;
  if (previous) co_await previous->wait();
  co_await stopSteps(reason);
  mine->set(true);
}

// Must be called on the server's executor, as `startSteps` does. The handlers post to main before
// touching the controller, and hold their targets weakly so that the server does not keep them
// alive.
void ServerController::installServerHandlers() {
  std::weak_ptr<ServerController> weak = weak_from_this();
  auto main = mainExecutor();
  server_->setChangeHandler([weak, main] {
    asio::post(main, [weak] {
      if (auto self = weak.lock()) self->spawn(self->refresh(), "refresh sharing state");
    });
  });
  server_->setReceiverSettingsHandler([weak, main](const JXProtocol::ReceiverSettings& settings) {
    // Only the one value needed is copied, because the settings reference may not outlive the
    // handler call.
    asio::post(main, [weak, lowestLatency = settings.lowestLatency] {
      if (auto self = weak.lock()) self->setReceiverLowestLatency(lowestLatency);
    });
  });
  // Gives the server the control state and pointer mode current at this start; `pushControlState`
  // carries over later changes.
  server_->setInputHandler(control_->inputHandler());
  server_->setControlState(control_->controlState());
  server_->setPointerMode(control_->pointerMode());
  // Holds the controller and the two feeds weakly. The refreshes run as the controller's tasks, so a quit waits
  // for them (the controller is idle only once they end) before the server's threads go.
  server_->setWatchersChangedHandler([weak, coordinator = std::weak_ptr(coordinator_), webRTC = std::weak_ptr(webRTC_),
                                      main](const Uuid& display) {
    asio::post(main, [weak, coordinator, webRTC, display] {
      auto self = weak.lock();
      if (!self) return;
      if (auto live = coordinator.lock()) self->spawn(live->refresh(display), "refresh a display's streams");
      if (auto live = webRTC.lock()) self->spawn(live->refreshDisplay(display), "refresh a display's WebRTC send");
    });
  });
  server_->setKeyframeWantedHandler(
      [coordinator = std::weak_ptr(coordinator_), main](const Uuid& display, StreamFeed feed) {
        asio::post(main, [coordinator, display, feed] {
          if (auto live = coordinator.lock()) live->requestKeyframe(display, feed);
        });
      });
}

// Handlers, pointer shapes, the WebRTC feed and the file hub are set up before the server starts,
// so they are in place for the first viewer. The explicit hops to main follow the awaited calls
// because the steps after them use the controller's own state.
Task<void> ServerController::startSteps() {
  auto main = mainExecutor();
  co_await resumeOn(server_->executor());
  installServerHandlers();
  co_await resumeOn(main);
  // Named, not written in the co_await: GCC 12 destroys a capturing lambda of a co_await expression twice.
  std::function<void(const std::set<Uuid>&)> hideCursors = [captures = std::weak_ptr(captures_)](const auto& displays) {
    if (auto live = captures.lock()) live->setCursorHidden(displays);
  };
  co_await connectPointerShapes(env_.mainActor, server_, pointerShapes_, std::move(hideCursors));
  co_await resumeOn(main);
  co_await webRTC_->start();
  co_await resumeOn(main);
  connectFileHubAndClipboard();
  co_await server_->start();
  co_await resumeOn(main);
  observeDisplays();
  // Read once the server is up, so the published ports are those it really has.
  co_await refresh();
}

// The server is stopped on its own executor. The closing refresh then publishes whatever state it
// is left in, including ports that are gone.
Task<void> ServerController::stopSteps(StreamServer::StopReason reason) {
  auto main = mainExecutor();
  co_await resumeOn(server_->executor());
  server_->stop(reason);
  // The process ends next: the viewers' last words must be out first.
  if (reason == StreamServer::StopReason::quitting) co_await server_->closingConnectionsEnded();
  co_await resumeOn(main);
  co_await refresh();
}

void ServerController::turnOn() {
  lastError_.set(std::nullopt);
  // The lambda captures nothing and takes the weak pointer as a parameter: parameters are copied
  // into the coroutine's frame, while captures would die with the temporary lambda at the first
  // suspension.
  spawn(
      [](std::weak_ptr<ServerController> weak) -> Task<void> {
        if (auto self = weak.lock()) co_await self->startReportingFailure();
      }(weak_from_this()),
      "start sharing");
}

void ServerController::turnOff() {
  // Both feeds stop at once, whereas the queued stop may first have to wait for a start that is
  // still running.
  coordinator_->stopAll();
  webRTC_->stopAll();
  spawn(stop(), "stop sharing");
}

Task<void> ServerController::startReportingFailure() {
  auto self = shared_from_this();
  std::optional<std::string> failure;
  try {
    co_await start();
  } catch (const std::exception& error) {
    // Only the text is kept here, because `co_await` is not allowed inside a catch block and the
    // refresh below needs it.
    failure = error.what();
  }
  if (!failure) co_return;
  log_->error("sharing could not start: {}", *failure);
  lastError_.set("Display Sharing: " + *failure);
  co_await refresh();
}

// Reads everything in one visit to the server's executor, then sets the observed values on main.
// The local snapshot carries the data across, so neither side touches the other's state.
Task<void> ServerController::refresh() {
  auto self = shared_from_this();
  auto main = mainExecutor();
  struct Snapshot {
    bool running = false;
    std::optional<std::uint16_t> http, webSocket, secureWebSocket, secureHTTP;
    std::string pin;
    std::vector<ClientSummary> clients;
    std::int64_t paired = 0, streamLinks = 0;
  } snapshot;
  co_await resumeOn(server_->executor());
  snapshot.webSocket = server_->webSocketPort();
  // Sharing counts as running exactly when the WebSocket port exists; the other ports do not
  // decide it.
  snapshot.running = snapshot.webSocket.has_value();
  snapshot.http = server_->httpPort();
  snapshot.secureWebSocket = server_->secureWebSocketPort();
  snapshot.secureHTTP = server_->secureHTTPPort();
  snapshot.pin = server_->pin();
  snapshot.clients = server_->clientSummaries();
  // Watch-only pairings are counted as stream links and not as paired devices: three entries with
  // one watch-only give 2 paired and 1 link.
  for (const auto& device : server_->paired()) ++(device.watchOnly ? snapshot.streamLinks : snapshot.paired);
  co_await resumeOn(main);
  isRunning_.set(snapshot.running);
  httpPort_.set(snapshot.http);
  webSocketPort_.set(snapshot.webSocket);
  secureWebSocketPort_.set(snapshot.secureWebSocket);
  secureHTTPPort_.set(snapshot.secureHTTP);
  pin_.set(std::move(snapshot.pin));
  clients_.set(std::move(snapshot.clients));
  pairedDeviceCount_.set(snapshot.paired);
  streamLinkCount_.set(snapshot.streamLinks);
}

Task<void> ServerController::pushControlState() {
  auto self = shared_from_this();
  // Both values are read on main before the hop, since `control_` belongs to this side.
  const auto state = control_->controlState();
  const auto mode = control_->pointerMode();
  co_await resumeOn(server_->executor());
  server_->setControlState(state);
  server_->setPointerMode(mode);
}

Task<void> ServerController::renewPin() {
  auto self = shared_from_this();
  co_await resumeOn(server_->executor());
  // Set before publishing, so the state sent out already goes with the new code. Existing pairings
  // are not touched here.
  server_->setPin(newPairingCode(env_.random));
  server_->publishState();
}

Task<void> ServerController::forgetAllDevices() {
  auto self = shared_from_this();
  co_await resumeOn(server_->executor());
  server_->forgetAllPairings();
}

// Returns the reason a link cannot be made, or nothing if it can. Only physical screens are
// refused, and only while pairing is required; an id not found among the screens passes.
std::optional<std::string> ServerController::streamLinkUnavailable(const Uuid& display) const {
  if (!requiresPairing_.get() || !screens_->screenWithID(display)) return std::nullopt;
  return "Stream links show built-in and connected displays only while Require Pairing Code is off";
}

// The arguments are taken by value because the coroutine can outlive the caller's strings. A token
// is fetched only while pairing is required; otherwise the link is built without one.
Task<void> ServerController::copyStreamLink(std::string baseURL, Uuid display) {
  auto self = shared_from_this();
  auto main = mainExecutor();
  if (auto reason = streamLinkUnavailable(display)) {
    log_->info("no stream link copied: {}", *reason);
    co_return;
  }
  std::optional<std::string> token;
  if (requiresPairing_.get()) {
    token = co_await server_->streamLinkToken(display);
    co_await resumeOn(main);
  }
  if (options_.copyText) options_.copyText(streamLinkURL(baseURL, display, token));
}

void ServerController::observeDisplays() {
  // Sharing can be started again, and this keeps one chain of tracking instead of adding another
  // at each start.
  if (observingDisplays_.get()) return;
  observingDisplays_.set(true);
  trackDisplays();
}

// Building the list also registers what it read. A change spawns `handOverDisplays`, which calls
// this again, and so the following goes on.
std::vector<DisplaySummary> ServerController::trackDisplays() {
  return withObservationTracking(
      [this] { return displaySummaries(*manager_, screens_.get(), sharesScreens_.get()); },
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->spawn(self->handOverDisplays(), "hand the display list over");
      });
}

Task<void> ServerController::handOverDisplays() {
  auto self = shared_from_this();
  // Follow again before the list travels, so a change made meanwhile starts another hand-over.
  auto displays = trackDisplays();
  co_await resumeOn(server_->executor());
  server_->setOfferedDisplays(std::move(displays));
  // Done after the new list is set, so watchers are checked against the displays offered now.
  server_->recheckWatchers();
}

}  // namespace jx
