// The handshake: a viewer's hello, its feed, its admission and the welcome.
#include <algorithm>

#include "protocol/Graphemes.h"
#include "server/StreamServer.h"

namespace jx {

using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;

namespace {

// What one viewer may make the server keep and show: a name of so many characters, so many codec names
// (which every frame's delivery looks through).
constexpr std::size_t kMaxNameCharacters = 64;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxCodecs = 8;

}  // namespace

Task<void> StreamServer::hello(ClientMessage::Hello hello, Uuid id) {
  Client* client = find(id);
  if (!client) co_return;
  client->helloDeadline.reset();
  if (hello.name.size() > kMaxNameCharacters)
    hello.name = std::string(leadingGraphemes(hello.name, kMaxNameCharacters, kMaxNameBytes));
  if (hello.codecs.size() > kMaxCodecs) hello.codecs.resize(kMaxCodecs);

  const std::vector<std::string> previousCodecs = client->codecs;
  const bool hadControl = client->holdsToken;
  client->summary.name = hello.name.empty() ? std::string(rawValue(hello.kind)) : hello.name;
  client->summary.kind = hello.kind;
  client->summary.device = hello.device;
  client->offered = hello.codecs;
  client->codecs = hello.codecs;
  client->wantsFiles = hello.kind == ClientKind::mac && containsName(hello.features, JXProtocol::featureFiles);
  client->summary.usesWebRTC = containsName(hello.codecs, JXProtocol::codecWebRTC);
  if (client->isAppViewer()) {
    std::string feed(usesHEVC(client->offered, configuration_.hardwareHEVC, receiverCodec_)
                         ? rawValue(StreamFeed::hevc)
                         : rawValue(StreamFeed::h264));
    client->codecs = {feed};
    client->summary.codec = feed;
    client->maxInFlight = 4;
  } else {
    client->summary.codec.reset();
  }

  // A watching viewer that changed its feeds starts its window afresh on the new ones.
  if (client->summary.watching && client->codecs != previousCodecs) {
    const Uuid display = *client->summary.watching;
    resetWindow(*client);
    client->oweKeyframe();
    if (webRTC_ && containsName(previousCodecs, JXProtocol::codecWebRTC) && !client->receives(JXProtocol::codecWebRTC))
      webRTC_->closePeer(id);
    if (watchersChangedHandler_) watchersChangedHandler_(display);
    publishState();
  }

  if (hello.kind == ClientKind::browser && !client->connection->encrypted() && browserEncryption()) {
    send(*client, ServerMessage::Reload{});
    co_return;
  }

  if (const PairedDevice* device = hello.token ? pairedDevice(*hello.token) : nullptr) {
    client->holdsToken = !device->watchOnly;
    client->tokenHash = device->watchOnly ? std::nullopt : std::optional(device->tokenHash);
    client->streamLinkToken = device->watchOnly ? hello.token : std::nullopt;
    endInputIfControlLost(id, hadControl);
    co_await welcome(id, std::nullopt);
    co_return;
  }
  if (!requiresPairing_) {
    co_await welcome(id, std::nullopt);
    co_return;
  }
  if (hello.pin) {
    if (!acceptsPairingCode(id, *hello.pin)) co_return;
    std::string token = addPairing(*client);
    client->holdsToken = true;
    client->tokenHash = PairedDeviceStore::tokenHash(token);
    client->streamLinkToken.reset();
    co_await welcome(id, std::move(token));
    co_return;
  }
  // The viewer's name and kind are known from here on: the lists show who is entering the code.
  publishState();
  send(*client, ServerMessage::PairingRequired{});
  // As long as the pairing prompt waits, not for good; another hello does not move it.
  if (!client->pairingDeadline)
    client->pairingDeadline = env_.clock.schedule(strand_, configuration_.pairingTimeout, [weak = weak_from_this(), id] {
    if (auto server = weak.lock()) server->closeUnlessWelcomed(id);
  });
}

void StreamServer::endInputIfControlLost(const Uuid& id, bool hadControl) {
  const Client* client = find(id);
  if (!client || !hadControl || client->holdsToken || client->mjpeg) return;
  // Keys and buttons it holds were pressed with rights it no longer has.
  if (inputHandler_) inputHandler_(InputDelivery::ended(id));
}

Task<void> StreamServer::refreshOfferedDisplays() {
  if (!displaysProvider_) co_return;
  auto displays = co_await displaysProvider_();
  co_await resumeOn(strand_);
  offeredDisplays_ = std::move(displays);
}

Task<void> StreamServer::welcome(Uuid id, std::optional<std::string> token) {
  co_await refreshOfferedDisplays();
  Client* client = find(id);
  if (!client) co_return;

  client->authenticated = true;
  client->summary.paired = true;
  client->pairingDeadline.reset();
  if (client->holdsToken || client->streamLinkToken) notePairingProven(*client);
  client->shownDisplays = displaysFor(*client);

  ServerMessage::Welcome welcome;
  welcome.session = id;
  welcome.token = std::move(token);
  welcome.displays = client->shownDisplays;
  welcome.maxInFlight = client->maxInFlight;
  welcome.version = JXProtocol::version;
  if (webRTC_) welcome.features = {std::string(JXProtocol::featureWebRTC)};
  if (!client->mjpeg) {
    welcome.control = effectiveControlState(*client);
    welcome.pointer = pointerMode_;
  }
  // Only where the file link would be let in: a paired Mac on an encrypted connection (authorizeFileLink).
  if (client->wantsFiles && client->tokenHash && client->connection->encrypted()) welcome.filesPort = filesPort_;
  send(*client, welcome);
  if (client->isAppViewer()) send(*client, ServerMessage::Settings{receiverSettings_});

  log_->info("{} ({}) paired from {}", log::priv(client->summary.name), rawValue(client->summary.kind),
             client->summary.address);
  publishState();
}

}  // namespace jx
