/*
 * Accepts WebSocket connections, admits each as a file link after a hello and an authorisation,
 * and gives it a FileSession that carries its transfers. A link moves from awaitingHello through
 * authorizing to ready and can become closed from any of these, so each step checks the phase
 * again under the link's own mutex. Ready links stand in a table with one entry per token hash,
 * where a newer link replaces the older. The hub's mutex guards that table, the listener and the
 * settings; callbacks are copied out under it and called after it is released. Without a listener
 * no connection is taken and no link becomes ready.
 */
#include "transfer/FileTransferHub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/ConnectionEnd.h"
#include "server/WrongCodeLimiter.h"

namespace jx {

// One connection with its session, from acceptance to its end. The connection's onClose handler
// holds it, and the hub's table does too once it is ready.
struct FileTransferHub::Link {
  // Closed is final. The hub also sets it before it retires a link, so that handleClosed() leaves
  // the table alone when the connection ends later.
  enum class Phase { awaitingHello, authorizing, ready, closed };

  std::shared_ptr<WebSocketConnection> connection;
  std::shared_ptr<FileSession> session;
  std::unique_ptr<Timer> helloDeadline;

  std::mutex mutex;  // guards the three below
  Phase phase = Phase::awaitingHello;
  // Set in the same locked step that makes the link ready, so a ready link has a peer.
  std::optional<Peer> peer;
  // Why the hub closed it, for the line of its end; empty for an ordinary end.
  std::string closedBecause;

  // A snapshot that may be outdated on return. A step that changes the phase has to check it again
  // under the mutex, as handleText() does.
  Phase currentPhase() {
    std::lock_guard lock(mutex);
    return phase;
  }
  // Closes the connection, and its end's line says `why` (the first reason given stands).
  void closeBecause(std::string why) {
    {
      // The lock ends before close(), because the onClose handler locks the same mutex.
      std::lock_guard lock(mutex);
      if (closedBecause.empty()) closedBecause = std::move(why);
    }
    connection->close();
  }
};

namespace {

// A link's session sends through its accepted connection, fire and forget.
class HubTransport final : public FileLinkTransport {
 public:
  explicit HubTransport(std::shared_ptr<WebSocketConnection> connection) : connection_(std::move(connection)) {}
  void sendText(std::string bytes) override { connection_->sendText(std::move(bytes)); }
  void sendBinary(std::vector<std::uint8_t> bytes) override { connection_->sendBinary(shareBytes(std::move(bytes))); }
  void close() override { connection_->close(); }

 private:
  std::shared_ptr<WebSocketConnection> connection_;
};

}  // namespace

// The hub has to be owned by a shared pointer, since its handlers reach it through
// weak_from_this().
std::shared_ptr<FileTransferHub> FileTransferHub::make(Environment& env, Options options) {
  return std::shared_ptr<FileTransferHub>(new FileTransferHub(env, std::move(options)));
}

FileTransferHub::FileTransferHub(Environment& env, Options options)
    : env_(env), options_(std::move(options)), log_(log::logger("files")) {}

FileTransferHub::~FileTransferHub() {
  if (listener_) listener_->stop();
}

// A copy taken in one go: a setter on another thread cannot change it halfway through an
// operation, and a callback may call the hub again without meeting a held mutex.
FileTransferHub::Callbacks FileTransferHub::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

// Read at each hello. A hello that arrives while this is unset is refused.
void FileTransferHub::setAuthorize(Authorize authorize) {
  std::lock_guard lock(mutex_);
  callbacks_.authorize = std::move(authorize);
}

void FileTransferHub::setOnLinksChanged(std::function<void()> onLinksChanged) {
  std::lock_guard lock(mutex_);
  callbacks_.onLinksChanged = std::move(onLinksChanged);
}

void FileTransferHub::setEnsureAccess(EnsureAccess ensureAccess) {
  std::lock_guard lock(mutex_);
  callbacks_.ensureAccess = std::move(ensureAccess);
}

void FileTransferHub::setOnStatus(OnStatus onStatus) {
  std::lock_guard lock(mutex_);
  callbacks_.onStatus = std::move(onStatus);
}

// Asked anew for each offer, so a change of folder applies from the next offer on.
void FileTransferHub::setChosenFolder(ChosenFolder chosenFolder) {
  std::lock_guard lock(mutex_);
  callbacks_.chosenFolder = std::move(chosenFolder);
}

void FileTransferHub::setClipboard(std::shared_ptr<ClipboardSync> clipboard) {
  std::lock_guard lock(mutex_);
  callbacks_.clipboard = std::move(clipboard);
}

// Looked at when an offer arrives; a transfer already accepted goes on after this is turned off.
void FileTransferHub::setReceiving(bool receiving) {
  std::lock_guard lock(mutex_);
  receiving_ = receiving;
}

// Read once in start(), so it has to be set before the listener is made.
void FileTransferHub::setConnectionLimiter(std::shared_ptr<net::ConnectionLimiter> limiter) {
  std::lock_guard lock(mutex_);
  limiter_ = std::move(limiter);
}

Task<std::uint16_t> FileTransferHub::start(std::shared_ptr<const crypto::TlsIdentity> identity) {
  // Staging folders an earlier run left behind.
  if (options_.ledger) options_.ledger->sweep();
  WebSocketListener::Options listenerOptions;
  {
    std::lock_guard lock(mutex_);
    listenerOptions.limiter = limiter_;
  }
  listenerOptions.io = env_.fileIo;
  auto listener = WebSocketListener::make(env_, options_.requestedPort, std::move(identity), listenerOptions);
  // The hub owns the listener, so the handler holds the hub weakly; a strong pointer would keep
  // both alive forever.
  listener->onConnection = [weak = weak_from_this(), queue = listener->queue()](
                               std::shared_ptr<WebSocketConnection> connection) {
    if (auto self = weak.lock()) self->acceptConnection(std::move(connection), queue);
  };
  const std::uint16_t port = co_await listener->start();
  {
    // Stored only after the listener has started: if that throws, the hub stays stopped.
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }
  co_return port;
}

void FileTransferHub::stop() {
  std::shared_ptr<WebSocketListener> listener;
  {
    std::lock_guard lock(mutex_);
    // Emptied before the links are closed. A link that finishes its authorisation from here on
    // finds no listener and is turned away by completeLink(), and a second stop() finds nothing to
    // stop.
    listener = std::move(listener_);
  }
  if (listener) listener->stop();
  closeAllLinks();
}

// Ends a link the hub gives up. The caller must have set its phase to closed and must not hold the
// link's mutex, which closeBecause() locks.
void FileTransferHub::retire(const std::shared_ptr<Link>& link, const Callbacks& callbacks, std::string why) {
  if (callbacks.clipboard) callbacks.clipboard->detach(link->session);
  link->session->close();
  link->closeBecause(std::move(why));
}

void FileTransferHub::closeAllLinks() {
  std::map<std::string, std::shared_ptr<Link>> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole table at once empties it for other threads and lets the links be closed
    // without the hub's mutex.
    taken.swap(links_);
  }
  if (taken.empty()) return;
  const Callbacks cbs = callbacks();
  for (auto& [tokenHash, link] : taken) {
    {
      std::lock_guard lock(link->mutex);
      // Marked first, so that handleClosed() finds no ready link and does not report each end: one
      // onLinksChanged below covers them all.
      link->phase = Link::Phase::closed;
    }
    retire(link, cbs, {});
  }
  if (cbs.onLinksChanged) cbs.onLinksChanged();
}

void FileTransferHub::setVideoPlaying(bool playing) {
  std::vector<std::shared_ptr<FileSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // A repeated value stops here and does not reach the sessions.
    if (videoPlaying_ == playing) return;
    videoPlaying_ = playing;
    for (const auto& [tokenHash, link] : links_) sessions.push_back(link->session);
  }
  for (const auto& session : sessions) session->setVideoPlaying(playing);
}

std::set<std::string> FileTransferHub::linkedTokenHashes() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> hashes;
  for (const auto& [tokenHash, link] : links_) hashes.insert(tokenHash);
  return hashes;
}

std::optional<Uuid> FileTransferHub::sendFiles(std::vector<std::filesystem::path> urls,
                                               const std::string& tokenHash) {
  std::shared_ptr<FileSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(tokenHash);
    // Null means that no link with this token hash is up. Otherwise the id comes back at once, and
    // a later failure shows only in the status reports.
    if (it == links_.end()) return std::nullopt;
    session = it->second->session;
  }
  return session->sendFiles(std::move(urls));
}

void FileTransferHub::cancel(const Uuid& id) {
  std::vector<std::shared_ptr<FileSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // The hub keeps no record of which link carries a transfer, so the id is passed to every
    // session.
    for (const auto& [tokenHash, link] : links_) sessions.push_back(link->session);
  }
  for (const auto& session : sessions) session->cancel(id);
}

void FileTransferHub::acceptConnection(std::shared_ptr<WebSocketConnection> connection, const Executor& queue) {
  {
    std::lock_guard lock(mutex_);
    // Stopped meanwhile: released unstarted, the connection is closed.
    if (!listener_) return;
  }
  auto link = std::make_shared<Link>();
  link->connection = connection;
  // The session works on its connection's queue: a chunk read or written never waits for another thread.
  link->session =
      FileSession::make(env_, std::make_shared<HubTransport>(connection), options_.timing, connection->executor());
  std::weak_ptr<FileTransferHub> weakHub = weak_from_this();
  std::weak_ptr<Link> weakLink = link;
  // The link owns the connection and the connection owns this handler, so a strong pointer to the
  // link here would be a cycle.
  connection->onText = [weakHub, weakLink](std::string text) {
    auto hub = weakHub.lock();
    auto link = weakLink.lock();
    if (hub && link) hub->handleText(link, std::move(text));
  };
  connection->onBinary = [weakLink](std::vector<std::uint8_t> bytes) {
    // Before the link is ready binary messages are dropped, not kept.
    if (auto link = weakLink.lock(); link && link->currentPhase() == Link::Phase::ready)
      link->session->receiveBinary(std::move(bytes));
  };
  // Holds the link until its connection has ended.
  connection->onClose = [weakHub, link](std::optional<std::error_code> error) {
    if (auto hub = weakHub.lock())
      hub->handleClosed(link, error);
    else
      link->session->close();
  };
  // Started after the handlers are in place, so that no early message or close is missed.
  connection->start(queue);
  link->helloDeadline = env_.clock.schedule(queue, options_.helloTimeout, [weakLink, helloTimeout = options_.helloTimeout] {
    // A link authorizing, ready or closed is left alone: a slow authorisation is not cut off.
    if (auto link = weakLink.lock(); link && link->currentPhase() == Link::Phase::awaitingHello)
      link->closeBecause("timed out: no fileHello within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(helloTimeout).count()) + " s");
  });
}

void FileTransferHub::handleText(const std::shared_ptr<Link>& link, std::string bytes) {
  switch (link->currentPhase()) {
    case Link::Phase::ready:
      link->session->receiveText(std::move(bytes));
      return;
    case Link::Phase::authorizing:
    case Link::Phase::closed:
      return;
    case Link::Phase::awaitingHello:
      break;
  }
  // Only the first text message is decoded here; once the link is ready, the session gets the
  // bytes undecoded.
  auto message = FileMessage::decode(bytes);
  auto hello = message ? message->as<FileMessage::Hello>() : nullptr;
  auto authorize = callbacks().authorize;
  if (!hello || hello->version != FileTransferLimits::protocolVersion || !authorize) {
    link->closeBecause(hello && authorize ? "refused: its fileHello is not of version 1"
                                          : "refused: its first message is not a fileHello");
    return;
  }
  {
    std::lock_guard lock(link->mutex);
    // The link may have closed since the phase was read above, so the check and the change happen
    // under one lock. Text that arrives during the authorisation is dropped, which allows one
    // attempt per connection.
    if (link->phase != Link::Phase::awaitingHello) return;
    link->phase = Link::Phase::authorizing;
  }
  // The name in the hello is never used: the peer is named from its pairing.
  asio::co_spawn(env_.pool.executor(), authorizeLink(weak_from_this(), link, std::move(authorize), hello->token),
                 asio::detached);
}

// The parameters are taken by value because they must outlive the suspension. The hub is held
// weakly, so a slow authorisation does not keep it alive.
Task<void> FileTransferHub::authorizeLink(std::weak_ptr<FileTransferHub> weak, std::shared_ptr<Link> link,
                                          Authorize authorize, std::string token) {
  std::optional<Peer> peer;
  try {
    peer = co_await authorize(std::move(token), hostOfAddress(link->connection->remoteAddress()));
  } catch (const std::exception&) {
    // A failed authorisation counts as a refusal. The connection is then closed with a reason
    // instead of staying in authorizing, where the hello deadline no longer applies.
    peer.reset();
  }
  auto hub = weak.lock();
  if (!peer) {
    link->closeBecause("refused: its token opens no file link here");
    co_return;
  }
  // A linked Mac keeps its place when the server is full.
  link->connection->provePairing();
  if (hub)
    hub->completeLink(link, *peer);
  else
    link->connection->close();
}

void FileTransferHub::completeLink(const std::shared_ptr<Link>& link, const Peer& peer) {
  {
    std::lock_guard lock(link->mutex);
    // The connection may have closed while the server was asked.
    if (link->phase != Link::Phase::authorizing) return;
    // Phase and peer change together, so handleClosed() sees either both or neither.
    link->phase = Link::Phase::ready;
    link->peer = peer;
  }
  std::weak_ptr<FileTransferHub> weakHub = weak_from_this();
  link->session->setOnStatus([weakHub, peer](const FileTransferStatus& status) {
    auto hub = weakHub.lock();
    if (!hub) return;
    // Fetched for each status, so a handler set after the link came up is used too.
    if (auto onStatus = hub->callbacks().onStatus) onStatus(status, peer);
  });
  link->session->setDecideIncoming(
      [weakHub, peer](const FileOffer& offer, FileSession::Waiting waiting, FileSession::Decide decide) {
        auto hub = weakHub.lock();
        // The offer still needs an answer when the hub is gone, or the sender would be left
        // waiting.
        if (!hub) return decide(FileIncomingDecision::reject(FileTransferIssue::other));
        hub->decideIncoming(offer, peer, std::move(waiting), std::move(decide));
      });

  const Callbacks cbs = callbacks();
  std::shared_ptr<Link> previous;
  bool videoPlaying = false;
  bool listening = false;
  {
    std::lock_guard lock(mutex_);
    listening = listener_ != nullptr;
    // The listener is checked and the link entered under one lock, so stop() comes either before,
    // and the link is refused, or after, and it finds the link in the table.
    if (listening) {
      auto& slot = links_[peer.tokenHash];
      // For a token hash without an entry the new slot is null, so previous is null and nothing is
      // retired below.
      previous = std::exchange(slot, link);
      videoPlaying = videoPlaying_;
    }
  }
  if (!listening) {
    // Stopped while the server was asked: no link outlives the listener.
    link->session->close();
    link->connection->close();
    return;
  }
  link->session->setVideoPlaying(videoPlaying);
  if (cbs.clipboard) cbs.clipboard->attach(link->session);
  // If the connection ended before the entry was made, handleClosed() found nothing to remove, so
  // the link has to take itself out here.
  if (link->currentPhase() == Link::Phase::closed) {
    // It closed while being registered: the table goes back to what it was.
    if (cbs.clipboard) cbs.clipboard->detach(link->session);
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer.tokenHash);
    // An even newer link may have replaced this one in the meantime; its entry must stay.
    if (it != links_.end() && it->second == link) {
      if (previous)
        it->second = previous;
      else
        links_.erase(it);
    }
    return;
  }
  // The newest connection of a device wins.
  if (previous) {
    {
      std::lock_guard lock(previous->mutex);
      // Marked closed before it is retired, so that its own end neither looks for its entry nor
      // reports a change.
      previous->phase = Link::Phase::closed;
    }
    retire(previous, cbs, "a newer link of the same computer took its place");
  }
  // Sent only after the table entry stands and the older link is retired. The other side learns
  // here that its hello was accepted.
  if (auto ready = FileMessage(FileMessage::LinkReady{FileTransferLimits::protocolVersion}).encode())
    link->connection->sendText(std::move(*ready));
  if (cbs.clipboard) cbs.clipboard->announce(link->session);
  log_->info("file link up with {}", log::priv(peer.name));
  // Called for a replaced link as well, although the set of token hashes is then the same as
  // before.
  if (cbs.onLinksChanged) cbs.onLinksChanged();
}

// Runs at the end of every connection whose hub still exists, including those that never became
// ready.
void FileTransferHub::handleClosed(const std::shared_ptr<Link>& link, const std::optional<std::error_code>& error) {
  const Callbacks cbs = callbacks();
  if (cbs.clipboard) cbs.clipboard->detach(link->session);
  std::optional<Peer> peer;
  {
    std::lock_guard lock(link->mutex);
    // A link that the hub closed itself is no longer ready here, so it yields no peer: its line
    // has no name, and the table and onLinksChanged are left alone.
    if (link->phase == Link::Phase::ready) peer = link->peer;
    link->phase = Link::Phase::closed;
  }
  std::string reason;
  {
    std::lock_guard lock(link->mutex);
    // The hub's own reason goes before the connection's error. A reason of "refused: x" ends the
    // line with "closed: refused: x".
    reason = link->closedBecause.empty() ? endReason(error) : ": " + link->closedBecause;
  }
  if (peer)
    log_->info("file link with {} from {} closed{}", log::priv(peer->name), link->connection->remoteAddress(), reason);
  else
    log_->info("file link from {} closed{}", link->connection->remoteAddress(), reason);
  link->helloDeadline.reset();
  link->session->close();
  if (!peer) return;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer->tokenHash);
    // A newer link of the same device has taken the entry already.
    if (it != links_.end() && it->second == link) {
      links_.erase(it);
      removed = true;
    }
  }
  // Called without the mutex, so the handler may ask the hub for its current links.
  if (removed && cbs.onLinksChanged) cbs.onLinksChanged();
}

// Settles one offer: refused while receiving is off, accepted at once if no access check is set,
// otherwise left to that check. Accepting just hands over a store; the session begins the transfer
// in it when it applies the decision.
void FileTransferHub::decideIncoming(const FileOffer& offer, const Peer& peer, FileSession::Waiting waiting,
                                     FileSession::Decide decide) {
  bool receiving = true;
  {
    std::lock_guard lock(mutex_);
    receiving = receiving_;
  }
  if (!receiving) return decide(FileIncomingDecision::reject(FileTransferIssue::receivingOff));
  const Callbacks cbs = callbacks();
  // Without a callback or a choice this is null, and the store uses the directory from the
  // options.
  const auto chosen = cbs.chosenFolder ? cbs.chosenFolder() : std::nullopt;
  // Downloads may be created; a folder the user chose must still be there.
  IncomingFileStore::Options storeOptions;
  storeOptions.destinationMustExist = chosen.has_value();
  storeOptions.freeSpace = options_.freeSpace;
  auto store = std::make_shared<const IncomingFileStore>(chosen.value_or(options_.directory), options_.ledger,
                                                         std::move(storeOptions));
  if (!cbs.ensureAccess) return decide(FileIncomingDecision::accept(store));
  // The answer may come much later, so the callback owns both `decide` and the store. `waiting`
  // lets the check tell the sender meanwhile that permission is being asked for.
  cbs.ensureAccess(offer, peer, std::move(waiting), [decide = std::move(decide), store](bool allowed) {
    decide(allowed ? FileIncomingDecision::accept(store) : FileIncomingDecision::reject(FileTransferIssue::noAccess));
  });
}

}  // namespace jx
