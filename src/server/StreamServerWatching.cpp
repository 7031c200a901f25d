// What each viewer may see and watch, and the delivery of frames to the watchers.
#include <algorithm>
#include <utility>

#include "server/StreamServer.h"

namespace jx {

using JXProtocol::ServerMessage;

namespace {

const DisplaySummary* findOffered(const std::vector<DisplaySummary>& displays, const Uuid& display) {
  auto found = std::find_if(displays.begin(), displays.end(),
                            [&](const DisplaySummary& summary) { return summary.id == display; });
  return found != displays.end() ? &*found : nullptr;
}

// Listed and on: a saved virtual display that is switched off stays listed, inactive, and has no picture.
bool isStreamable(const std::vector<DisplaySummary>& displays, const Uuid& display) {
  const DisplaySummary* offered = findOffered(displays, display);
  return offered && offered->connected;
}

// Whether a frame goes to the viewer. A skipped video frame breaks the chain of frames, so the viewer resumes at a
// key frame; a viewer that skipped a JPEG picture is owed the current one (every JPEG picture is a key frame). The
// encoder makes one key frame for every viewer of the display, so it is asked for once per time a viewer is owed
// one, and only when the viewer's window has room to take it: asking while the window is full would make every frame
// a key frame for the others as long as this viewer stalls.
bool takesFrame(StreamServer::Client& client, bool keyframe, bool windowFull, bool& keyframeWanted) {
  if (windowFull) {
    client.oweKeyframe();
    return false;
  }
  if (client.needsKeyframe && !keyframe) {
    if (!std::exchange(client.keyframeAsked, true)) keyframeWanted = true;
    return false;
  }
  client.needsKeyframe = false;
  client.keyframeAsked = false;
  return true;
}

}  // namespace

std::vector<DisplaySummary> StreamServer::displaysFor(const Client& client) const {
  std::vector<DisplaySummary> displays = offeredDisplays_;
  for (auto& display : displays)
    if (display.screen) display.locked = requiresPairing_ && !client.holdsToken;
  return displays;
}

bool StreamServer::mayWatch(const Uuid& display, const Client& client) const {
  return mayWatch(display, client.holdsToken);
}

bool StreamServer::mayWatch(const Uuid& display, bool holdsToken) const {
  const DisplaySummary* offered = findOffered(offeredDisplays_, display);
  if (!offered) return false;
  if (!offered->screen || !requiresPairing_) return true;
  return holdsToken;
}

void StreamServer::resendDisplays(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  if (!client || !client->authenticated) return;
  auto displays = displaysFor(*client);
  if (displays == client->shownDisplays) return;
  send(*client, ServerMessage::Displays{displays});
  client->shownDisplays = std::move(displays);
}

void StreamServer::recheckWatchers() {
  assertOnServer();
  std::vector<Uuid> ids;
  ids.reserve(clients_.size());
  for (const auto& [id, client] : clients_) ids.push_back(id);

  for (const Uuid& id : ids) resendDisplays(id);
  for (const Uuid& id : ids) {
    const Client* client = find(id);
    if (!client || !client->authenticated || !client->summary.watching) continue;
    const Uuid display = *client->summary.watching;
    if (!isStreamable(offeredDisplays_, display)) {
      endWatchingUnavailable(id, "which is no longer available");
    } else if (!mayWatch(display, *client)) {
      log_->info("{} no longer watches {}, which it may not any more", log::priv(client->summary.name),
                 display.string());
      stopWatching(id);
    }
  }
  publishState();
}

void StreamServer::endWatchingUnavailable(const Uuid& id, std::string_view why) {
  assertOnServer();
  const Client* client = find(id);
  if (!client || !client->summary.watching) return;
  log_->info("{} no longer watches {}, {}", log::priv(client->summary.name), client->summary.watching->string(), why);
  // Its list may still show the display (switched off, or its capture failed): without a word it would wait for a
  // picture for good.
  send(*client, ServerMessage::Error{std::string(kDisplayUnavailable)});
  stopWatching(id);
}

void StreamServer::endUnstreamableWatching(const Uuid& display, std::string_view name) {
  assertOnServer();
  std::vector<Uuid> ids;
  for (const auto& [id, client] : clients_)
    if (client.authenticated && client.summary.watching == display && client.receives(name)) ids.push_back(id);
  for (const Uuid& id : ids) endWatchingUnavailable(id, "whose capture could not start");
  if (!ids.empty()) publishState();
}

Task<void> StreamServer::watch(Uuid id, Uuid display) {
  assertOnServer();
  Client* client = find(id);
  if (!client) co_return;
  if (!client->authenticated) {
    send(*client, ServerMessage::Error{"pair first"});
    co_return;
  }
  // A display that appeared, or was switched on, a moment ago may be watched at once.
  if (!isStreamable(offeredDisplays_, display)) {
    co_await refreshOfferedDisplays();
    client = find(id);
    if (!client) co_return;
  }
  if (!mayWatch(display, *client)) {
    const DisplaySummary* offered = findOffered(offeredDisplays_, display);
    send(*client,
         ServerMessage::Error{offered && offered->screen ? std::string(kPairToSeeScreens) : "no such display"});
    co_return;
  }
  // Listed but switched off: no picture would ever come.
  if (!isStreamable(offeredDisplays_, display)) {
    send(*client, ServerMessage::Error{std::string(kDisplayUnavailable)});
    co_return;
  }

  const std::optional<Uuid> previous = std::exchange(client->summary.watching, display);
  const bool moved = previous && *previous != display;
  client->oweKeyframe();
  resetWindow(*client);
  // Buttons and keys held on the old display are released.
  if (moved && !client->mjpeg && inputHandler_) inputHandler_(InputDelivery::ended(id));
  send(*client, ServerMessage::Watching{display});
  if (client->receives(JXProtocol::codecWebRTC)) startWebRTC(id, display);
  if (watchersChangedHandler_) {
    if (moved) watchersChangedHandler_(*previous);
    watchersChangedHandler_(display);
  }
  publishState();
}

void StreamServer::stopWatching(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  if (!client || !client->summary.watching) return;
  const Uuid display = *std::exchange(client->summary.watching, std::nullopt);
  resetWindow(*client);
  if (!client->mjpeg && inputHandler_) inputHandler_(InputDelivery::ended(id));
  if (webRTC_ && client->receives(JXProtocol::codecWebRTC)) webRTC_->closePeer(id);
  // A stream link shows one display only.
  if (client->mjpeg) client->connection->close();
  if (watchersChangedHandler_) watchersChangedHandler_(display);
}

void StreamServer::startWebRTC(const Uuid& id, const Uuid& display) {
  assertOnServer();
  const Client* client = find(id);
  if (!client) return;
  if (!webRTC_) {
    send(*client, ServerMessage::Error{std::string(kWebRTCTurnedOff)});
    return;
  }
  // Called by the WebRTC side from its own threads: it touches nothing but the connection.
  std::weak_ptr<ClientTransport> weakConnection = client->connection;
  auto sendToClient = [weakConnection](const ServerMessage& message) {
    auto connection = weakConnection.lock();
    if (!connection) return;
    if (auto text = message.encode()) connection->sendText(std::move(*text));
  };
  webRTC_->offer(id, display, client->summary.device, std::move(sendToClient));
}

int StreamServer::codecWatcherCount(const Uuid& display, std::string_view name) const {
  assertOnServer();
  return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) {
    const Client& client = entry.second;
    return client.authenticated && client.summary.watching == display && client.receives(name);
  }));
}

std::vector<ClientSummary> StreamServer::currentWatchers(const Uuid& display, StreamFeed feed) const {
  assertOnServer();
  std::vector<ClientSummary> watchers;
  for (const auto& [id, client] : clients_)
    if (client.authenticated && client.summary.watching == display && client.receives(rawValue(feed)))
      watchers.push_back(client.summary);
  return watchers;
}

bool StreamServer::sendFrame(const SharedFrame& frame, const FrameHeader& header, const Uuid& display,
                             StreamFeed feed) {
  assertOnServer();
  // Every viewer is sent the same bytes: the shared message owns the frame it points into.
  const SharedBytes bytes(frame, &frame->bytes());
  const bool video = header.codec != FrameHeader::Codec::jpeg;
  bool keyframeWanted = false;
  for (auto& [id, client] : clients_) {
    if (!client.authenticated || client.summary.watching != display || !client.receives(rawValue(feed))) continue;
    applyAcknowledgements(client);
    // A viewer that stopped acknowledging gets a fresh window once its oldest frame is overdue. One that has
    // acknowledged nothing since its last time-out does not ask the shared encoder again: every other viewer would
    // pay a key frame at each time-out for as long as it stays. It takes the next key frame made for the others.
    if (client.ackTimeout && !client.inFlight.empty() &&
        env_.clock.now() - client.inFlight.front().sentAt > *client.ackTimeout) {
      client.inFlight.clear();
      if (!std::exchange(client.acknowledgedSinceTimeout, false) && client.needsKeyframe && !client.keyframeAsked)
        client.keyframeAsked = client.keyframeAskWithheld = true;
    }
    const bool windowFull = client.inFlight.size() >= static_cast<std::size_t>(client.maxInFlight);
    // A JPEG frame stands alone: a full window only skips it.
    const bool takes = takesFrame(client, !video || header.isKeyframe, windowFull, keyframeWanted);
    if (!takes) {
      // It hears of room at its next acknowledgement, not only at the next frame.
      if (windowFull && keyframeWantedHandler_) wakeOnAcknowledgement(client);
      continue;
    }
    client.connection->sendBinary(bytes);
    client.inFlight.push_back({header.seq, env_.clock.now()});
  }
  return keyframeWanted;
}

// The awaitable forms run their work as a coroutine of its own on the strand, so the caller's coroutine resumes
// on its own executor. (The work is a static function with value parameters: g++ 12 destroys the captures of a
// capturing coroutine lambda twice.)
Task<std::vector<ClientSummary>> StreamServer::watchers(Uuid display, StreamFeed feed) {
  auto watchers =
      co_await asio::co_spawn(strand_, watchersOnStrand(shared_from_this(), display, feed), asio::use_awaitable);
  co_return watchers;
}

Task<std::vector<ClientSummary>> StreamServer::watchersOnStrand(std::shared_ptr<StreamServer> self, Uuid display,
                                                                StreamFeed feed) {
  co_return self->currentWatchers(display, feed);
}

Task<bool> StreamServer::deliverFrame(SharedFrame frame, FrameHeader header, Uuid display, StreamFeed feed) {
  bool keyframeWanted = co_await asio::co_spawn(
      strand_, deliverOnStrand(shared_from_this(), std::move(frame), header, display, feed), asio::use_awaitable);
  co_return keyframeWanted;
}

Task<void> StreamServer::cannotStream(Uuid display, StreamFeed feed) {
  co_await asio::co_spawn(strand_, cannotStreamOnStrand(shared_from_this(), display, feed), asio::use_awaitable);
}

Task<void> StreamServer::cannotStreamOnStrand(std::shared_ptr<StreamServer> self, Uuid display, StreamFeed feed) {
  self->endUnstreamableWatching(display, rawValue(feed));
  co_return;
}

Task<bool> StreamServer::deliverOnStrand(std::shared_ptr<StreamServer> self, SharedFrame frame, FrameHeader header,
                                         Uuid display, StreamFeed feed) {
  co_return self->sendFrame(frame, header, display, feed);
}

}  // namespace jx
