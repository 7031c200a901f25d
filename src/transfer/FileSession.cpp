// The session's shell: buffering and routing of received messages, sending, status reports, the
// time-out timer, closing and cancelling. The two sides are in FileSessionSending.cpp and
// FileSessionReceiving.cpp.
#include "transfer/FileSession.h"

#include <boost/asio/post.hpp>

namespace jx {

// Takes a new strand from the environment's pool, for callers whose transport does not share its
// own.
std::shared_ptr<FileSession> FileSession::make(Environment& env, std::shared_ptr<FileLinkTransport> transport,
                                               Timing timing) {
  return make(env, std::move(transport), timing, env.pool.makeStrand());
}

std::shared_ptr<FileSession> FileSession::make(Environment& env, std::shared_ptr<FileLinkTransport> transport,
                                               Timing timing, Executor strand) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<FileSession>(new FileSession(env, std::move(transport), timing, std::move(strand)));
}

// The environment is held by reference and must outlive the session.
FileSession::FileSession(Environment& env, std::shared_ptr<FileLinkTransport> transport, Timing timing,
                         Executor strand)
    : env_(env),
      strand_(std::move(strand)),
      transport_(std::move(transport)),
      timing_(timing),
      log_(log::logger("files")) {}

FileSession::~FileSession() = default;

std::int64_t FileSession::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(env_.clock.now().time_since_epoch()).count();
}

// The callback is replaced on the strand, where it is also read, so it cannot change in the middle
// of a call. The captured shared pointer keeps the session alive until the queued work has run;
// the other public operations rely on the same pattern.
void FileSession::setOnStatus(OnStatus onStatus) {
  asio::post(strand_, [self = shared_from_this(), onStatus = std::move(onStatus)]() mutable {
    self->onStatus_ = std::move(onStatus);
  });
}

void FileSession::setDecideIncoming(DecideIncoming decideIncoming) {
  asio::post(strand_, [self = shared_from_this(), decideIncoming = std::move(decideIncoming)]() mutable {
    self->decideIncoming_ = std::move(decideIncoming);
  });
}

void FileSession::setOnClipboard(OnClipboard onClipboard) {
  asio::post(strand_, [self = shared_from_this(), onClipboard = std::move(onClipboard)]() mutable {
    self->onClipboard_ = std::move(onClipboard);
  });
}

void FileSession::setVideoPlaying(bool playing) {
  asio::post(strand_, [self = shared_from_this(), playing] { self->videoPlaying_ = playing; });
}

void FileSession::sendClipboardState(bool accepts) {
  asio::post(strand_, [self = shared_from_this(), accepts] { self->send(FileMessage::ClipboardState{accepts}); });
}

void FileSession::sendClipboardText(std::string text) {
  asio::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
    self->send(FileMessage::ClipboardText{std::move(text)});
  });
}

// The count is changed on the link's thread and on the strand, hence a mutex where the other state
// relies on the strand.
std::int64_t FileSession::bufferedBytes() const {
  std::lock_guard lock(bufferedMutex_);
  return buffered_;
}

void FileSession::receiveText(std::string bytes) {
  // Read before the string is moved into the handler, which would leave it without its length.
  const std::size_t size = bytes.size();
  enqueueReceived(size, [self = shared_from_this(), bytes = std::move(bytes)](std::int64_t) {
    self->handleText(bytes);
  });
}

void FileSession::receiveBinary(std::vector<std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  // The payload passed on is a span into the captured vector, valid only while this handler runs.
  // Whoever needs the bytes longer has to copy them.
  enqueueReceived(size, [self = shared_from_this(), bytes = std::move(bytes)](std::int64_t arrival) {
    // A frame that is not a chunk is ignored.
    if (auto chunk = FileChunk::decodeHeader(bytes))
      self->handleChunk(*chunk, std::span(bytes).subspan(FileChunk::headerLength), arrival);
  });
}

// Bytes are counted on the calling thread before the work is queued, so a strand that falls behind
// shows up in the count at once. Once over the limit, the message is dropped without being queued.
void FileSession::enqueueReceived(std::size_t bytes, std::function<void(std::int64_t arrival)> handler) {
  const auto size = static_cast<std::int64_t>(bytes);
  {
    std::lock_guard lock(bufferedMutex_);
    buffered_ += size;
    // Exactly 16 MiB is still taken. The count is not taken back: the link is closing.
    if (buffered_ > FileTransferLimits::maxBufferedBytes) {
      log_->error("file link went over its buffer, closing it");
      transport_->close();
      return;
    }
  }
  // The arrival time is taken while queueing, so time spent waiting for the strand does not shift
  // it.
  asio::post(strand_, [self = shared_from_this(), size, arrival = nowMicros(), handler = std::move(handler)] {
    handler(arrival);
    // Taken off after the handler returns: a message still being handled counts as buffered.
    std::lock_guard lock(self->bufferedMutex_);
    self->buffered_ -= size;
  });
}

void FileSession::handleText(const std::string& bytes) {
  if (auto message = FileMessage::decode(bytes)) return handleMessage(std::move(*message));
  // Anything else that is not a message of the protocol is ignored, without an answer; but an offer's sender waits
  // for one.
  if (auto transfer = FileMessage::transferOfUnreadableOffer(bytes)) refuseOffer(*transfer, "it is unreadable");
}

// The peer gets the same issue whatever the cause; `why` goes to the log alone.
void FileSession::refuseOffer(const Uuid& transfer, std::string_view why) {
  log_->info("file offer {} refused: {}", transfer.string(), why);
  send(FileMessage::Reject{transfer, FileTransferIssue::other});
}

void FileSession::handleMessage(FileMessage message) {
  using M = FileMessage;
  // Visited by non-const reference so that names and clipboard text can be moved out of the
  // message. A type without a branch below does nothing.
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Offer>) {
          handleOffer(m.offer);
        } else if constexpr (std::is_same_v<T, M::Waiting>) {
          handleWaiting(m.transfer);
        } else if constexpr (std::is_same_v<T, M::Accept>) {
          // The window in the message is not used: the controller starts at 16 whatever it says.
          handleAccept(m.transfer);
        } else if constexpr (std::is_same_v<T, M::Reject>) {
          // An id that matches no outgoing transfer is ignored, as with a rejection that arrives
          // after the transfer has ended.
          if (auto transfer = findOutgoing(m.transfer))
            finishOutgoing(transfer, FileTransferPhase::failed(m.reason), true);
        } else if constexpr (std::is_same_v<T, M::Entry>) {
          handleEntry(m.entry);
        } else if constexpr (std::is_same_v<T, M::Ack>) {
          handleAck(m.ack);
        } else if constexpr (std::is_same_v<T, M::Done>) {
          handleDone(m.transfer, m.skipped);
        } else if constexpr (std::is_same_v<T, M::Complete>) {
          if (auto transfer = findOutgoing(m.transfer)) {
            // Acknowledgements may not have brought the count to the total, so it is filled up
            // before the final status goes out.
            transfer->status.doneBytes = transfer->status.totalBytes;
            // The skipped count comes from our own manifest, not from the peer's message; without
            // a manifest it is 0.
            const std::int64_t skipped = transfer->manifest ? transfer->manifest->skipped : 0;
            finishOutgoing(transfer, FileTransferPhase::finished(std::move(m.names), skipped), true);
          }
        } else if constexpr (std::is_same_v<T, M::Cancel>) {
          // An outgoing transfer of that id goes first; only without one the incoming one ends.
          if (auto transfer = findOutgoing(m.transfer))
            finishOutgoing(transfer, FileTransferPhase::failed(m.reason), true);
          else if (incoming_ && incoming_->status.id == m.transfer)
            finishIncoming(incoming_, FileTransferPhase::failed(m.reason));
        } else if constexpr (std::is_same_v<T, M::ClipboardState>) {
          // The callback may not have been set, and calling an empty std::function throws.
          if (onClipboard_) onClipboard_(ClipboardState{m.accepts});
        } else if constexpr (std::is_same_v<T, M::ClipboardText>) {
          if (onClipboard_) onClipboard_(ClipboardText{std::move(m.text)});
        }
        // hello and linkReady belong to the link's own set-up.
      },
      message.value);
}

// Runs on the strand, because closed_ is read without a lock. After closing, messages are dropped
// silently, so callers need no check of their own.
void FileSession::send(const FileMessage& message) {
  if (closed_) return;
  // A message without a JSON form is dropped.
  if (auto encoded = message.encode()) transport_->sendText(std::move(*encoded));
}

void FileSession::report(const FileTransferStatus& status) {
  if (onStatus_) onStatus_(status);
}

// `lastReport` belongs to the transfer, so transfers are held back separately. After a report at 0
// ms, calls at 100 and 240 ms are skipped and one at 250 ms goes through. A skipped status is not
// kept for later.
void FileSession::reportProgress(FileTransferStatus& status, std::int64_t& lastReport) {
  const std::int64_t now = nowMicros();
  if (now - lastReport < 250'000) return;
  lastReport = now;
  report(status);
}

// May be called repeatedly: a running timer is kept, and a closed session does not get a new one.
void FileSession::startTicker() {
  if (ticker_ || closed_) return;
  // The session owns the timer, so a shared pointer in its callback would form a cycle and keep
  // both alive.
  std::weak_ptr<FileSession> weak = weak_from_this();
  ticker_ = std::make_unique<RepeatingTimer>(env_.clock, strand_, timing_.tick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  ticker_->start();
}

void FileSession::tick() {
  const std::int64_t now = nowMicros();
  if (!outgoing_.empty()) {
    // Just the front transfer is timed, as those queued behind it are not yet active. The copied
    // pointer keeps it alive while it is being aborted.
    auto first = outgoing_.front();
    // While preparing, nothing has been offered, so there is no answer from the peer to wait for.
    if (first->state != Outgoing::State::preparing) {
      // With the default timing an offer may wait 150 s, and a transfer under way may be silent
      // for 30 s. As this is checked once per tick, the abort can come up to about a second later.
      const auto limit = first->state == Outgoing::State::offered ? timing_.answerTimeout : timing_.ackTimeout;
      if (now - first->lastActivity > limit.count()) abortOutgoing(first, FileTransferIssue::timedOut);
    }
  }
  // A decision still pending never times out here: the sender's answer time-out bounds it.
  if (incoming_ && incoming_->accepted && now - incoming_->lastActivity > timing_.ackTimeout.count())
    abortIncoming(FileTransferIssue::timedOut);
  // Checked after the aborts, so transfers ended by this tick no longer keep the timer.
  // startTicker can create it again.
  if (outgoing_.empty() && !incoming_) ticker_.reset();
}

// Work queued before this call still runs first. The transport itself is not closed from here.
void FileSession::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    // Set before the transfers are finished, so that nothing they trigger can send a message or
    // start the timer again.
    self->closed_ = true;
    self->ticker_.reset();
    // Loops over a copy, because finishing a transfer may change outgoing_. The last argument is
    // false so that no queued transfer is started on a dead link.
    for (auto transfer : std::vector(self->outgoing_))
      self->finishOutgoing(transfer, FileTransferPhase::failed(FileTransferIssue::connectionLost), false);
    if (self->incoming_)
      self->finishIncoming(self->incoming_, FileTransferPhase::failed(FileTransferIssue::connectionLost));
  });
}

// Outgoing transfers are searched first, as for a Cancel from the peer. The peer is told before
// the transfer is finished here, and the next one in the queue may then start.
void FileSession::cancel(const Uuid& id) {
  asio::post(strand_, [self = shared_from_this(), id] {
    if (auto transfer = self->findOutgoing(id)) {
      // A transfer still preparing was never offered: the peer has not heard of it.
      if (transfer->state != Outgoing::State::preparing)
        self->send(FileMessage::Cancel{id, FileTransferIssue::cancelled});
      self->finishOutgoing(transfer, FileTransferPhase::failed(FileTransferIssue::cancelled), true);
    } else if (self->incoming_ && self->incoming_->status.id == id) {
      // abortIncoming sends the cancel message itself, so none is sent here.
      self->abortIncoming(FileTransferIssue::cancelled);
    }
  });
}

}  // namespace jx
