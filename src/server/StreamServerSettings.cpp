// Server-wide settings that the sharing controller passes in and that viewers are told of when they change.
#include <algorithm>

#include "server/StreamServer.h"

namespace jx {

using JXProtocol::ControlState;
using JXProtocol::ServerMessage;

// Takes the mutex instead of asserting the strand, so it can be read from other threads. In
// hello() a true value sends a browser on a plain connection a reload before its token or code is
// looked at.
bool StreamServer::browserEncryption() const {
  std::lock_guard lock(browserEncryptionMutex_);
  return browserEncryption_;
}

void StreamServer::setBrowserEncryption(bool on) {
  assertOnServer();
  bool turnedOn = false;
  {
    std::lock_guard lock(browserEncryptionMutex_);
    // Only the step from off to on reaches browsers: setting on twice or turning it off just
    // stores the value. The lock ends with this block, so it isn't held while sending.
    turnedOn = on && !browserEncryption_;
    browserEncryption_ = on;
  }
  if (!turnedOn) return;
  // One encoding for every browser it goes to.
  auto text = ServerMessage(ServerMessage::Reload{}).encode();
  if (!text) return;
  // Browsers still at the pairing prompt are reloaded too, as hello() would do, so authentication
  // isn't checked here.
  for (const auto& [id, client] : clients_)
    if (client.summary.kind == ClientKind::browser && !client.connection->encrypted() && !client.mjpeg)
      client.connection->sendText(*text);
}

void StreamServer::setLowestLatency(bool on) {
  assertOnServer();
  if (receiverSettings_.lowestLatency == on) return;
  receiverSettings_.lowestLatency = on;
  auto text = ServerMessage(ServerMessage::Settings{receiverSettings_}).encode();
  if (!text) return;
  // An app viewer that isn't admitted yet is skipped because welcome() sends it the current
  // settings.
  for (const auto& [id, client] : clients_)
    if (client.authenticated && client.isAppViewer()) client.connection->sendText(*text);
}

void StreamServer::setReceiverCodec(ReceiverCodec codec) {
  assertOnServer();
  if (codec == receiverCodec_) return;
  receiverCodec_ = codec;
  std::vector<Uuid> changedDisplays;
  for (auto& [id, client] : clients_) {
    if (!client.isAppViewer()) continue;
    // Chosen from what the viewer offered, not from its codecs: those were narrowed to a single
    // feed, which would leave nothing to switch back to.
    std::string feed(
        rawValue(usesHEVC(client.offered, configuration_.hardwareHEVC, codec) ? StreamFeed::hevc : StreamFeed::h264));
    // A viewer whose choice comes out the same keeps its window and is not made to wait for a key
    // frame.
    if (client.codecs == std::vector<std::string>{feed}) continue;
    client.codecs = {feed};
    client.summary.codec = feed;
    // The old feed's frames no longer count; the new one starts at a key frame.
    client.oweKeyframe();
    resetWindow(client);
    // Two viewers of one display that both change feed lead to one call of the handler for it.
    if (client.summary.watching &&
        std::find(changedDisplays.begin(), changedDisplays.end(), *client.summary.watching) == changedDisplays.end())
      changedDisplays.push_back(*client.summary.watching);
  }
  log_->info("Receiver app codec {}", rawValue(codec));
  // Called after the loop, when every viewer already carries its new feed.
  for (const Uuid& display : changedDisplays)
    if (watchersChangedHandler_) watchersChangedHandler_(display);
  publishState();
}

const JXProtocol::ReceiverSettings& StreamServer::receiverSettings() const {
  return receiverSettings_;
}
ReceiverCodec StreamServer::receiverCodec() const {
  return receiverCodec_;
}

void StreamServer::setControlState(ControlState state) {
  assertOnServer();
  if (state == controlState_) return;
  // Stored before the loop because sendControlState() reads the member. When it becomes allowed, a
  // viewer holding a token is told allowed and one without is told needsPairing.
  ControlState old = std::exchange(controlState_, state);
  for (const auto& [id, client] : clients_) {
    if (!client.authenticated || client.mjpeg) continue;
    // The state did change, so an old value of allowed means control is being taken away: input
    // still held is ended before the viewer hears of it.
    if (old == ControlState::allowed && inputHandler_) inputHandler_(InputDelivery::ended(id));
    sendControlState(client);
  }
  refreshPointerShapes();
}
ControlState StreamServer::controlState() const {
  return controlState_;
}

void StreamServer::setPointerMode(JXProtocol::PointerMode mode) {
  assertOnServer();
  if (mode == pointerMode_) return;
  pointerMode_ = mode;
  auto text = ServerMessage(ServerMessage::Pointer{mode}).encode();
  if (text)
    for (const auto& [id, client] : clients_)
      if (client.authenticated && !client.mjpeg) client.connection->sendText(*text);
  refreshPointerShapes();
}
JXProtocol::PointerMode StreamServer::pointerMode() const {
  return pointerMode_;
}

void StreamServer::setPointerShape(JXProtocol::PointerShape shape) {
  assertOnServer();
  if (pointerShape_ == shape) return;
  pointerShape_ = std::move(shape);
  auto text = ServerMessage(ServerMessage::PointerShapeChanged{*pointerShape_}).encode();
  for (auto& [id, client] : clients_) {
    if (!wantsPointerShape(client)) continue;
    if (text) client.connection->sendText(*text);
    client.hasPointerShape = true;
  }
}

void StreamServer::forgetAllPairings() {
  assertOnServer();
  paired_.clear();
  savePairedDevices();
  if (configuration_.fileHub) configuration_.fileHub->closeAllLinks();
  for (auto& [id, client] : clients_) {
    // Cleared ahead of the check below, since a watch-only viewer has this token but never
    // holdsToken.
    client.streamLinkToken.reset();
    if (!client.holdsToken) continue;
    // Must precede sendControlState(), which derives needsPairing from it while control is
    // allowed.
    client.holdsToken = false;
    client.tokenHash.reset();
    if (inputHandler_) inputHandler_(InputDelivery::ended(id));
    sendControlState(client);
  }
  recheckWatchers();
}

std::vector<ClientSummary> StreamServer::clientSummaries() const {
  assertOnServer();
  const std::set<std::string> linked =
      configuration_.fileHub ? configuration_.fileHub->linkedTokenHashes() : std::set<std::string>();
  std::vector<ClientSummary> summaries;
  summaries.reserve(clients_.size());
  for (const auto& [id, client] : clients_) {
    ClientSummary summary = client.summary;
    // Set only while the file hub has a link under this viewer's token hash; without a hub the set
    // is empty and no viewer gets one.
    summary.fileTarget = client.tokenHash && linked.contains(*client.tokenHash) ? client.tokenHash : std::nullopt;
    summaries.push_back(std::move(summary));
  }
  // Viewers with equal connection times keep their order in clients_.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const ClientSummary& a, const ClientSummary& b) { return a.connectedAt < b.connectedAt; });
  return summaries;
}

// A display appears once per admitted viewer watching it, so two viewers of one display give two
// entries.
std::vector<Uuid> StreamServer::watchedDisplays() const {
  std::vector<Uuid> displays;
  for (const auto& [id, client] : clients_)
    if (client.authenticated && client.summary.watching) displays.push_back(*client.summary.watching);
  return displays;
}

}  // namespace jx
