// The receiving half of a file session: offers, the owner's decision, entries and chunks strictly in
// order with one ack each, completion, and cleanup on every other ending.
#include <boost/asio/post.hpp>

#include "transfer/FileSession.h"

namespace jx {

void FileSession::handleOffer(const FileOffer& offer) {
  // Nothing is begun for an offer that breaks the protocol: no transfer, no question to the user.
  if (auto broken = offer.brokenRule()) return refuseOffer(offer.transfer, *broken);
  if (incoming_) {
    send(FileMessage::Reject{offer.transfer, FileTransferIssue::busy});
    return;
  }
  if (!decideIncoming_ || closed_) {
    send(FileMessage::Reject{offer.transfer, FileTransferIssue::other});
    return;
  }
  auto incoming = std::make_shared<Incoming>();
  incoming->status = FileTransferStatus{offer.transfer, FileTransferStatus::Direction::receiving, offer.names,
                                        offer.itemCount,  offer.totalBytes,  0,
                                        FileTransferPhase::preparing()};
  incoming->offer = offer;
  incoming->lastActivity = nowMicros();
  incoming_ = incoming;
  startTicker();

  // Either may come from any thread, late, or never; each finds out on the strand whether it still applies.
  std::weak_ptr<FileSession> weak = weak_from_this();
  Waiting waiting = [weak, incoming] {
    if (auto self = weak.lock()) asio::post(self->strand_, [self, incoming] { self->markWaiting(incoming); });
  };
  Decide decide = [weak, incoming](FileIncomingDecision decision) {
    if (auto self = weak.lock())
      asio::post(self->strand_, [self, incoming, decision = std::move(decision)]() mutable {
        self->applyDecision(incoming, std::move(decision));
      });
  };
  decideIncoming_(offer, std::move(waiting), std::move(decide));
}

void FileSession::markWaiting(const std::shared_ptr<Incoming>& incoming) {
  if (incoming_ != incoming || incoming->accepted) return;
  incoming->status.phase = FileTransferPhase::waitingForPermission();
  report(incoming->status);
  send(FileMessage::Waiting{incoming->status.id});
}

void FileSession::applyDecision(const std::shared_ptr<Incoming>& incoming, FileIncomingDecision decision) {
  // A decision after a cancel, after the link closed or a second time changes nothing.
  if (incoming_ != incoming || incoming->accepted) return;
  const Uuid id = incoming->status.id;
  if (!decision.store) {
    send(FileMessage::Reject{id, decision.issue});
    finishIncoming(incoming, FileTransferPhase::failed(decision.issue));
    return;
  }
  auto transfer = decision.store->begin(incoming->offer);
  if (!transfer) {
    // Nothing was accepted yet: a refusal, not a cancel.
    send(FileMessage::Reject{id, transfer.error()});
    finishIncoming(incoming, FileTransferPhase::failed(transfer.error()));
    return;
  }
  incoming->transfer = std::move(*transfer);
  incoming->accepted = true;
  incoming->lastActivity = nowMicros();
  incoming->status.phase = FileTransferPhase::transferring();
  report(incoming->status);
  send(FileMessage::Accept{id, FileTransferLimits::initialWindow});
}

bool FileSession::isCurrentAccepted(const Uuid& id) const {
  return incoming_ && incoming_->accepted && incoming_->transfer && incoming_->status.id == id;
}

void FileSession::handleEntry(const FileEntry& entry) {
  if (!isCurrentAccepted(entry.transfer)) return;
  if (entry.seq != incoming_->nextSeq) return abortIncoming(FileTransferIssue::other);
  if (auto written = incoming_->transfer->entry(entry); !written) return abortIncoming(written.error());
  acknowledge(*incoming_, entry.seq, 0);
}

void FileSession::handleChunk(const FileChunk& chunk, std::span<const std::uint8_t> payload, std::int64_t arrival) {
  if (!isCurrentAccepted(chunk.transfer)) return;
  if (chunk.seq != incoming_->nextSeq) return abortIncoming(FileTransferIssue::other);
  if (auto written = incoming_->transfer->chunk(chunk, payload); !written) return abortIncoming(written.error());
  incoming_->status.doneBytes += payload.size();
  reportProgress(incoming_->status, incoming_->lastReport);
  // The time it waited here, so the sender's round trips measure the network, not this queue.
  acknowledge(*incoming_, chunk.seq, nowMicros() - arrival);
}

void FileSession::acknowledge(Incoming& incoming, std::uint64_t seq, std::int64_t held) {
  incoming.nextSeq = seq + 1;
  incoming.lastActivity = nowMicros();
  send(FileMessage::Ack{FileAck{incoming.status.id, seq, held, videoPlaying_}});
}

void FileSession::handleDone(const Uuid& id, std::int64_t skipped) {
  if (!isCurrentAccepted(id)) return;
  auto names = incoming_->transfer->finish();
  if (!names) return abortIncoming(names.error());
  auto incoming = incoming_;
  // Finished: it must not be cancelled any more.
  incoming->transfer.reset();
  send(FileMessage::Complete{id, *names});
  incoming->status.doneBytes = incoming->status.totalBytes;
  finishIncoming(incoming, FileTransferPhase::finished(std::move(*names), skipped));
}

void FileSession::abortIncoming(FileTransferIssue issue) {
  send(FileMessage::Cancel{incoming_->status.id, issue});
  finishIncoming(incoming_, FileTransferPhase::failed(issue));
}

void FileSession::finishIncoming(const std::shared_ptr<Incoming>& incoming, FileTransferPhase phase) {
  auto keep = incoming;
  // Partial files never stay behind.
  if (keep->transfer) keep->transfer->cancel();
  keep->transfer.reset();
  keep->status.phase = std::move(phase);
  report(keep->status);
  if (incoming_ == keep) incoming_.reset();
}

}  // namespace jx
