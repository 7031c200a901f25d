/*
 * Keeps the table of viewer connections and turns what arrives on each into changes of server
 * state. acceptConnection wires a transport, enters it in the table and then starts it; its texts
 * are decoded on the connection's own queue, pass through a ClientQueue and reach dispatch on the
 * strand, while acknowledgements skip that queue and gather in PendingAcks. Acknowledgements empty
 * a viewer's window of unanswered frames, and room in that window decides when an owed key frame
 * is asked for. A viewer leaves the table in connectionClosed, a task posted to the strand, so
 * code that suspends has to look it up by id again.
 */
#include "server/StreamServer.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "net/ConnectionEnd.h"
#include "platform/system/ProcessLimits.h"
#include "protocol/Graphemes.h"

namespace jx {

using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;

namespace {

// The logged part of a report: its first 900 characters.
constexpr std::size_t kReportLogLength = 900;
// Second bound beside the character count: one character can carry a long run of combining marks,
// so 900 of them have no fixed size in bytes.
constexpr std::size_t kReportLogBytes = 4096;

// The connections of one server take at most half the descriptors the process may have: the rest stay for
// files, X, the encoders and the file links.
net::ConnectionLimiter::Limits boundedByDescriptors(net::ConnectionLimiter::Limits limits) {
  // Only ever lowers the configured total: with 1024 descriptors a total of 600 becomes 512, while
  // one of 200 stays 200.
  limits.total = std::min(limits.total, system::raiseOpenFileLimit() / 2);
  return limits;
}

}  // namespace

std::shared_ptr<StreamServer> StreamServer::make(Environment& env, PairedDeviceStore pairedStore,
                                                 DisplaysProvider displaysProvider, Configuration configuration) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr from the start, because timers, queues and transports get their reference through
  // weak_from_this().
  return std::shared_ptr<StreamServer>(
      new StreamServer(env, std::move(pairedStore), std::move(displaysProvider), std::move(configuration)));
}

// Members are initialized in the order the class declares them, not in the order of this list.
// paired_, pairedWriter_, wrongCodes_ and limiter_ read configuration_ or pairedStore_, which must
// therefore stay declared before them; the parameters of the same names are already moved from by
// then.
StreamServer::StreamServer(Environment& env, PairedDeviceStore pairedStore, DisplaysProvider displaysProvider,
                           Configuration configuration)
    : env_(env),
      strand_(asio::make_strand(env.pool.executor())),
      log_(log::logger("server")),
      configuration_(std::move(configuration)),
      pairedStore_(std::move(pairedStore)),
      displaysProvider_(std::move(displaysProvider)),
      paired_(pairedStore_.load()),
      pairedWriter_(PairedDeviceWriter::make(pairedStore_, env.pool.makeStrand())),
      wrongCodes_(configuration_.wrongCodeLimits),
      limiter_(net::ConnectionLimiter::make(boundedByDescriptors(configuration_.connectionLimits))) {
  // Nobody reaches the server before it is made, so its first values need no hop onto the strand.
  pin_ = configuration_.pin;
  requiresPairing_ = configuration_.requiresPairing;
  receiverSettings_.lowestLatency = configuration_.lowestLatency;
  receiverCodec_ = configuration_.receiverCodec;
  // Written without browserEncryptionMutex_, as no other thread can hold the object yet.
  browserEncryption_ = configuration_.browserEncryption;
}

// Replaces the handler set before. An empty function uninstalls it, since the handler is tested
// before it is called.
void StreamServer::setChangeHandler(std::function<void()> handler) {
  assertOnServer();
  changeHandler_ = std::move(handler);
}
void StreamServer::setWatchersChangedHandler(std::function<void(const Uuid&)> handler) {
  assertOnServer();
  watchersChangedHandler_ = std::move(handler);
}
void StreamServer::setReceiverSettingsHandler(std::function<void(const JXProtocol::ReceiverSettings&)> handler) {
  assertOnServer();
  receiverSettingsHandler_ = std::move(handler);
}
void StreamServer::setInputHandler(InputHandler handler) {
  assertOnServer();
  inputHandler_ = std::move(handler);
}
void StreamServer::setCursorHiddenHandler(std::function<void(const std::set<Uuid>&)> handler) {
  assertOnServer();
  cursorHiddenHandler_ = std::move(handler);
}
void StreamServer::setKeyframeWantedHandler(std::function<void(const Uuid&, StreamFeed)> handler) {
  assertOnServer();
  keyframeWantedHandler_ = std::move(handler);
}
// May be null: dispatch then drops answers and candidates, and connectionClosed has no peer to
// close.
void StreamServer::setWebRTC(std::shared_ptr<WebRTCSignaling> webRTC) {
  assertOnServer();
  webRTC_ = std::move(webRTC);
}

void StreamServer::setPin(std::string pin) {
  assertOnServer();
  wrongCodes_.reset();
  // The exchange stores the new code and hands the old one to the limiter. Setting the same code
  // again lifts the limits above but does not count as a replacement.
  if (pin != pin_) wrongCodes_.codeReplaced(std::exchange(pin_, std::move(pin)), env_.clock.now());
}
const std::string& StreamServer::pin() const {
  return pin_;
}
void StreamServer::setRequiresPairing(bool required) {
  assertOnServer();
  requiresPairing_ = required;
  if (required) forgetLinksMadeUnpaired();
}

void StreamServer::forgetLinksMadeUnpaired() {
  if (linksMadeUnpaired_.empty()) return;
  // Takes the hashes out of the member first, so each link is forgotten once and a second call
  // finds nothing to do.
  const auto made = std::exchange(linksMadeUnpaired_, {});
  const auto before = paired_.size();
  std::erase_if(paired_, [&](const PairedDevice& device) { return device.watchOnly && made.contains(device.tokenHash); });
  // Whoever came in with one of them is let go too: it came in on nothing but pairing being off.
  for (auto& [id, client] : clients_) {
    // Only hashes of the tokens are remembered, so the viewer's own token is hashed for the
    // comparison.
    if (client.streamLinkToken && made.contains(PairedDeviceStore::tokenHash(*client.streamLinkToken))) {
      log_->info("closing connection {} from {}: its stream link was made while pairing was off", id.string(),
                 client.summary.address);
      client.connection->close();
    }
  }
  log_->info("pairing is required again: {} stream link{} made by unpaired viewers meanwhile forgotten",
             before - paired_.size(), before - paired_.size() == 1 ? "" : "s");
  // With 5 devices before and 3 left, the log says 2 links and the list is saved. Nothing is
  // written when the links had already gone from the list.
  if (paired_.size() != before) savePairedDevices();
  publishState();
}
bool StreamServer::requiresPairing() const {
  return requiresPairing_;
}
// Only stores the list; no viewer is told of it here.
void StreamServer::setOfferedDisplays(std::vector<DisplaySummary> displays) {
  assertOnServer();
  offeredDisplays_ = std::move(displays);
}
const std::vector<DisplaySummary>& StreamServer::offeredDisplays() const {
  return offeredDisplays_;
}
void StreamServer::setFilesPort(std::optional<std::uint16_t> port) {
  assertOnServer();
  filesPort_ = port;
}

const std::unordered_map<Uuid, StreamServer::Client>& StreamServer::clients() const {
  return clients_;
}
const StreamServer::Client* StreamServer::client(const Uuid& id) const {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}
// The pointer stays good while other clients are added, since unordered_map does not move its
// elements, but not once this client is removed. Never keep it across a co_await.
StreamServer::Client* StreamServer::find(const Uuid& id) {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}
const std::vector<PairedDevice>& StreamServer::paired() const {
  return paired_;
}
void StreamServer::savePairedDevices() {
  pairedWriter_->save(paired_);
}
void StreamServer::waitUntilPairedDevicesSaved() const {
  pairedWriter_->waitUntilSaved();
}

void StreamServer::markRunning() {
  assertOnServer();
  running_ = true;
}
bool StreamServer::isRunning() const {
  return running_;
}

void StreamServer::send(const Client& client, const ServerMessage& message) {
  auto text = message.encode();
  if (!text) {
    log_->debug("{} message to {} dropped: {}", message.type(), client.summary.id.string(), text.error().message);
    return;
  }
  client.connection->sendText(std::move(*text));
}

void StreamServer::acceptConnection(std::shared_ptr<ClientTransport> transport, const Executor& queue) {
  assertOnServer();
  // A connection can still be handed over when the server is not running. It is closed before it
  // gets handlers or an entry, so no end is reported for it.
  if (!running_) {
    transport->close();
    return;
  }
  const Uuid id = transport->id();
  Client client;
  // The transport's text handler and the client's window share this one PendingAcks object. It
  // stays the same when the client is moved into the table.
  attachQueue(transport, client.acks);

  client.connection = transport;
  client.summary.id = id;
  client.summary.address = transport->remoteAddress();
  client.summary.connectedAt = env_.clock.wallNow();
  client.summary.encrypted = transport->encrypted();
  // A viewer says hello at once; a connection that stays silent only holds a place.
  client.helloDeadline = env_.clock.schedule(strand_, configuration_.helloTimeout, [weak = weak_from_this(), id] {
    // The client owns the timer and the server owns the client, so a strong reference here would
    // keep the server alive through its own timer.
    if (auto server = weak.lock()) server->closeUnlessGreeted(id);
  });
  clients_.insert_or_assign(id, std::move(client));

  // Started last, when the handlers, the hello deadline and the table entry are in place, so that
  // the first text finds its client.
  transport->start(queue);
  log_->info("{} from {}", transport->encrypted() ? "encrypted connection" : "connection", transport->remoteAddress());
  publishState();
}

void StreamServer::closeUnlessWelcomed(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  // A timer that has fired may have its callback waiting on the strand while the viewer pairs. The
  // empty pairingDeadline left by notePairingProven tells that callback that it no longer applies.
  if (!client || client->authenticated || !client->pairingDeadline) return;
  client->pairingDeadline.reset();
  log_->info("closing connection {} from {}: not paired within {} s of its hello", id.string(),
             client->summary.address,
             std::chrono::duration_cast<std::chrono::seconds>(configuration_.pairingTimeout).count());
  // Closing does not remove the client: its entry stays until the transport's onClose leads to
  // connectionClosed.
  client->connection->close();
}

void StreamServer::notePairingProven(Client& client) {
  client.pairingDeadline.reset();
  client.connection->provePairing();
}

void StreamServer::closeUnlessGreeted(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  if (!client || !client->helloDeadline) return;
  client->helloDeadline.reset();
  // The logged time is cut to whole seconds: a timeout of 1500 ms reads as 1 s.
  log_->info("closing connection {} from {}: no hello within {} s", id.string(), client->summary.address,
             std::chrono::duration_cast<std::chrono::seconds>(configuration_.helloTimeout).count());
  client->connection->close();
}

// The handlers are stored in the transport, so they hold it weakly; a strong reference would keep
// it alive for good. The message queue and the acknowledgements are held strongly and live as long
// as the handlers do.
void StreamServer::attachQueue(const std::shared_ptr<ClientTransport>& transport, std::shared_ptr<PendingAcks> acks) {
  const Uuid id = transport->id();
  auto messages = makeClientQueue(id);
  std::weak_ptr<ClientTransport> weakTransport = transport;
  std::weak_ptr<StreamServer> weakServer = weak_from_this();
  // The charge against the queue's limits is an estimate: a text of 1,000 bytes counts as 2,000
  // bytes plus the size of one Message.
  transport->onText = [messages, acks, weakTransport, weakServer, id, strand = strand_, log = log_](std::string text) {
    // Decoded here, on the connection's own queue: a big or deeply nested message costs its sender's time, not
    // the time of the strand that delivers every viewer's frames.
    // Counted as the memory it holds decoded: the text's size again for its fields, and the message itself.
    ClientQueue::Message message{ClientMessage::decode(text), 2 * text.size() + sizeof(ClientQueue::Message)};
    // An acknowledgement only makes room in the window, which the next frame looks at: the strand is woken only
    // for a viewer that waits for room to take the key frame it is owed.
    if (message.decoded)
      if (auto* ack = message.decoded->as<ClientMessage::Ack>()) {
        // True once for each time the strand armed it: if 7 and 8 arrive after one arming, 7 posts
        // the task and 8 only raises the number that the task will take.
        if (acks->add(ack->seq))
          asio::post(strand, [weakServer, id] {
            if (auto server = weakServer.lock()) server->acknowledgementsArrived(id);
          });
        // Acknowledgements never enter the message queue, so they do not count against its limits
        // and may overtake messages sent before them.
        return;
      }
    if (messages->push(std::move(message)) != ClientQueue::Push::overflowed) return;
    auto transport = weakTransport.lock();
    if (!transport) return;
    log->warn("closing connection {} from {}: it sent more messages than are handled", transport->id().string(),
              transport->remoteAddress());
    transport->close();
  };
  transport->onClose = [messages, weakServer, id, strand = strand_](std::optional<std::error_code> error) {
    messages->finish();
    // Posted even when already on the strand, so a close never removes a client from the table in
    // the middle of a loop over it.
    asio::post(strand, [weakServer, id, error] {
      if (auto server = weakServer.lock()) server->connectionClosed(id, error);
    });
  };
}

std::shared_ptr<ClientQueue> StreamServer::makeClientQueue(const Uuid& client) {
  std::weak_ptr<StreamServer> weak = weak_from_this();
  return ClientQueue::make(
      strand_,
      [weak, client](ClientQueue::Message message) { return handleWeakly(weak, client, std::move(message)); },
      configuration_.queueLimits);
}

// A static coroutine with parameters by value: they are copied into its frame and outlive the
// lambda call that started it. The locked pointer keeps the server alive until the message is
// handled, even if its last other owner lets go meanwhile.
Task<void> StreamServer::handleWeakly(std::weak_ptr<StreamServer> weak, Uuid client, ClientQueue::Message message) {
  if (auto server = weak.lock()) co_await server->handleDecoded(std::move(message), client);
}

// Skips the queue and its limits; handleDecoded does not read the size passed along.
Task<void> StreamServer::handle(std::string bytes, Uuid id) {
  const auto size = bytes.size();
  co_await handleDecoded(ClientQueue::Message{ClientMessage::decode(bytes), size}, id);
}

Task<void> StreamServer::handleDecoded(ClientQueue::Message message, Uuid id) {
  assertOnServer();
  Client* client = find(id);
  // The client may have gone while the message waited in the queue; the message is then dropped
  // without a word.
  if (!client) co_return;
  if (!message.decoded) {
    // The decoder's own reason stays here: it may echo the viewer's text.
    log_->debug("unrecognized message from {}: {}", id.string(), JXProtocol::describe(message.decoded.error()));
    send(*client, ServerMessage::Error{"unrecognized message"});
    co_return;
  }
  co_await dispatch(std::move(*message.decoded), id);
}

// Each branch checks for itself what the viewer must be allowed; a ping, for one, is answered
// before any welcome. The client pointer is used only up to a branch's first suspension, after
// which it may dangle.
Task<void> StreamServer::dispatch(ClientMessage message, Uuid id) {
  Client* client = find(id);
  if (!client) co_return;

  if (auto* hello = message.as<ClientMessage::Hello>()) {
    co_await this->hello(std::move(*hello), id);
  } else if (auto* ack = message.as<ClientMessage::Ack>()) {
    // Acknowledgements read by attachQueue's handler do not come this way, only those given to
    // handle(). The result of add is not needed, as they are applied at once.
    client->acks->add(ack->seq);
    acknowledgementsArrived(id);
  } else if (auto* ping = message.as<ClientMessage::Ping>()) {
    send(*client, ServerMessage::Pong{ping->sent, env_.clock.wallMicros()});
  } else if (auto* watch = message.as<ClientMessage::Watch>()) {
    co_await this->watch(id, watch->display);
  } else if (message.as<ClientMessage::Unwatch>()) {
    stopWatching(id);
    publishState();
  } else if (message.as<ClientMessage::Answer>() || message.as<ClientMessage::Candidate>()) {
    if (!client->authenticated || !client->receives(JXProtocol::codecWebRTC) || !webRTC_) co_return;
    if (auto* answer = message.as<ClientMessage::Answer>())
      webRTC_->receive(WebRTCSignal{WebRTCSignal::Answer{answer->sdp}}, id);
    else
      webRTC_->receive(WebRTCSignal{WebRTCSignal::Candidate{message.as<ClientMessage::Candidate>()->candidate}}, id);
  } else if (auto* report = message.as<ClientMessage::Report>()) {
    logReport(*client, report->text);
  } else if (auto* settings = message.as<ClientMessage::Settings>()) {
    if (!client->authenticated || !client->isAppViewer()) co_return;
    log_->info("{} turned lowest latency {} for the Receiver app", log::priv(client->summary.name),
               settings->settings.lowestLatency ? "on" : "off");
    // Set before the handler is called, which is given the settings as they are after the change.
    setLowestLatency(settings->settings.lowestLatency);
    if (receiverSettingsHandler_) receiverSettingsHandler_(receiverSettings_);
  } else if (auto* input = message.as<ClientMessage::Input>()) {
    // Checked anew for every event, so losing control, the pairing or the display takes effect
    // with the next one. The last condition also guards the dereference of watching below.
    if (!client->authenticated || client->mjpeg || controlState_ != JXProtocol::ControlState::allowed ||
        !client->holdsToken || !client->summary.watching)
      co_return;
    if (inputHandler_) inputHandler_(InputDelivery::event(id, *client->summary.watching, std::move(input->event)));
  } else if (auto* pair = message.as<ClientMessage::Pair>()) {
    this->pair(id, pair->pin);
  } else if (auto* localPointer = message.as<ClientMessage::LocalPointer>()) {
    if (!client->authenticated || client->mjpeg || client->localPointer == localPointer->on) co_return;
    client->localPointer = localPointer->on;
    refreshPointerShapes();
  } else if (message.as<ClientMessage::StreamLink>()) {
    if (!client->authenticated || !client->summary.watching) co_return;
    // Copied, because the client may watch something else or be gone by the time the token is
    // made.
    Uuid display = *client->summary.watching;
    // A stream link carries a watch-only token, which does not open screens while pairing is required: such a
    // link would only be turned away.
    if (!mayWatch(display, false)) {
      send(*client, ServerMessage::Error{std::string(kPairToSeeScreens)});
      co_return;
    }
    // A viewer that came with a stream link's token is given that link again rather than a new one each time.
    if (client->streamLinkToken) {
      send(*client, ServerMessage::StreamLink{display, *client->streamLinkToken});
      co_return;
    }
    // Made for a peer that proved nothing while pairing is off: it must not outlive pairing being turned on.
    const bool unproven = !requiresPairing_ && !client->holdsToken;
    // Stays empty when the cap is reached. The refusal is sent further down because a catch block
    // cannot co_await, and the code must be back on the strand before it touches any client.
    std::optional<std::string> token;
    try {
      token = co_await streamLinkToken(display);
    } catch (const StreamLinksFull&) {
    }
    co_await resumeOn(strand_);
    // Noted before the client is looked up again: the token has been stored whether or not the
    // viewer that asked is still connected.
    if (token && unproven) linksMadeUnpaired_.insert(PairedDeviceStore::tokenHash(*token));
    client = find(id);
    if (!client) co_return;
    if (token)
      send(*client, ServerMessage::StreamLink{display, std::move(*token)});
    else
      send(*client, ServerMessage::Error{std::string(kTooManyStreamLinks)});
  }
}

void StreamServer::applyAcknowledgements(const Uuid& id) {
  assertOnServer();
  if (Client* client = find(id)) applyAcknowledgements(*client);
}

void StreamServer::applyAcknowledgements(Client& client) {
  // Acknowledgements are cumulative: with frames 4, 5 and 6 in flight and 4 and 5 acknowledged,
  // take() yields 5 and only frame 6 stays. When nothing has arrived, the flags are left alone
  // too.
  auto upTo = client.acks->take();
  if (!upTo) return;
  std::erase_if(client.inFlight, [&](const Client::InFlight& frame) { return frame.seq <= *upTo; });
  client.acknowledgedSinceTimeout = true;
  // It lives again: the key frame it is owed is asked for after all.
  if (std::exchange(client.keyframeAskWithheld, false)) client.keyframeAsked = false;
}

void StreamServer::acknowledgementsArrived(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  if (!client) return;
  // Applied first, since the question of room looks at the size of inFlight.
  applyAcknowledgements(*client);
  askForKeyframeIfReady(*client);
}

// Asked now rather than with the answer of the next frame, which on a still screen may not come for a long time.
void StreamServer::askForKeyframeIfReady(Client& client) {
  if (!keyframeWantedHandler_ || !client.authenticated || !client.summary.watching) return;
  if (!client.needsKeyframe || client.keyframeAsked) return;
  // With maxInFlight 3, a viewer with 3 frames unanswered waits and one with 2 asks now. The wake
  // leads back here through acknowledgementsArrived, which arms again if there is still no room.
  if (client.inFlight.size() >= static_cast<std::size_t>(client.maxInFlight)) return wakeOnAcknowledgement(client);
  // Marked before the handlers run, since they are called synchronously. One mark covers every
  // feed the viewer receives.
  client.keyframeAsked = true;
  for (StreamFeed feed : allStreamFeeds)
    if (client.receives(rawValue(feed))) keyframeWantedHandler_(*client.summary.watching, feed);
}

void StreamServer::wakeOnAcknowledgement(Client& client) {
  // Looking for a waiting acknowledgement and arming happen under one lock, so one that arrives in
  // between is not lost. The task is posted rather than called, because acknowledgementsArrived
  // would enter askForKeyframeIfReady again from within it.
  if (!client.acks->wakeOnNext()) return;
  // One arrived meanwhile: looked at once.
  asio::post(strand_, [weak = weak_from_this(), id = client.summary.id] {
    if (auto server = weak.lock()) server->acknowledgementsArrived(id);
  });
}

void StreamServer::resetWindow(Client& client) {
  // Discards what has arrived, so that it is not applied to frames sent after the reset. Whether a
  // key frame is owed is not touched here.
  client.acks->take();
  client.inFlight.clear();
  client.acknowledgedSinceTimeout = true;
  client.keyframeAskWithheld = false;
}

void StreamServer::logReport(const Client& client, const std::string& text) {
  // The text is cut before it is escaped, so the bounds apply to what the viewer sent and the
  // logged line may be longer. Escaping keeps control characters in a report out of the log.
  log_->info("{} at {} reports: {}", log::priv(client.summary.name), client.summary.address,
             log::escapeControl(leadingGraphemes(text, kReportLogLength, kReportLogBytes)));
}

void StreamServer::connectionClosed(const Uuid& id, const std::optional<std::error_code>& error) {
  assertOnServer();
  if (closingConnectionEnded(id, error)) return;
  // extract takes the client out of the table but keeps it readable in the node. The handlers
  // below and publishState thus see a table without it, and an id that is already gone ends here.
  auto node = clients_.extract(id);
  if (node.empty()) return;
  const Client& client = node.mapped();
  log_->info("connection {} from {} closed{}", id.string(), client.summary.address, endReason(error));
  // Sent whether or not the viewer had control at the time.
  if (!client.mjpeg && inputHandler_) inputHandler_(InputDelivery::ended(id));
  if (webRTC_ && client.receives(JXProtocol::codecWebRTC)) webRTC_->closePeer(id);
  if (client.summary.watching && watchersChangedHandler_) watchersChangedHandler_(*client.summary.watching);
  publishState();
}

bool StreamServer::closingConnectionEnded(const Uuid& id, const std::optional<std::error_code>& error) {
  auto node = closing_.extract(id);
  if (node.empty()) return false;
  // No client any more, but its end has its line as every other end has.
  const Closing& closing = node.mapped();
  // An end that was logged earlier, when the wait for it ran out, gets no second line.
  if (!closing.endLogged)
    log_->info("connection {} from {} closed{}", id.string(), closing.connection->remoteAddress(), endReason(error));
  // Emptied before it is set, so each wait is resolved once and a later stop can install a new
  // one.
  if (closing_.empty() && closingEnded_) std::exchange(closingEnded_, nullptr)->set(true);
  return true;
}

void StreamServer::publishState() {
  assertOnServer();
  // The pointer shapes and the file hub are brought up to date first, so the change handler sees a
  // settled state.
  refreshPointerShapes();
  if (configuration_.fileHub) configuration_.fileHub->setVideoPlaying(!watchedDisplays().empty());
  if (changeHandler_) changeHandler_();
}

// True implies that the client watches a display; refreshPointerShapes relies on it when it
// dereferences watching.
bool StreamServer::wantsPointerShape(const Client& client) const {
  return pointerMode_ == JXProtocol::PointerMode::local && client.localPointer && client.summary.watching &&
         client.authenticated && !client.mjpeg && controlState_ == JXProtocol::ControlState::allowed &&
         client.holdsToken;
}

void StreamServer::refreshPointerShapes() {
  assertOnServer();
  std::set<Uuid> hidden;
  for (auto& [id, client] : clients_) {
    if (wantsPointerShape(client)) {
      // A set, so one viewer that draws the pointer itself is enough to list its display, and a
      // second one on the same display adds nothing.
      hidden.insert(*client.summary.watching);
      // The shape goes out once and again only after the viewer stopped wanting it in between.
      // While no shape is known the flag stays false, so a later refresh sends it.
      if (!client.hasPointerShape && pointerShape_) {
        send(client, ServerMessage::PointerShapeChanged{*pointerShape_});
        client.hasPointerShape = true;
      }
    } else {
      client.hasPointerShape = false;
    }
  }
  // This runs with every published state, so the handler is called only for a real change: when
  // one of two such viewers of a display leaves, the set is the same.
  if (hidden == cursorHiddenDisplays_) return;
  cursorHiddenDisplays_ = std::move(hidden);
  if (cursorHiddenHandler_) cursorHiddenHandler_(cursorHiddenDisplays_);
}

}  // namespace jx
