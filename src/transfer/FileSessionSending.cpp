// The sending half of a file session: queued transfers, the manifest walk off the strand, the offer, and
// entries and chunks under the window of unacknowledged messages until the receiver confirms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "transfer/FileSession.h"

namespace jx {

// Can be called from any thread: the queue is touched only in the posted step, and the id is
// returned before the transfer is in it. The captured shared pointer keeps the session alive until
// that step has run.
Uuid FileSession::sendFiles(std::vector<std::filesystem::path> urls) {
  const Uuid id = Uuid::random(env_.random);
  asio::post(strand_, [self = shared_from_this(), id, urls = std::move(urls)]() mutable {
    self->enqueueOutgoing(id, std::move(urls));
  });
  return id;
}

void FileSession::enqueueOutgoing(const Uuid& id, std::vector<std::filesystem::path> urls) {
  auto transfer = std::make_shared<Outgoing>();
  std::vector<std::string> names;
  for (const auto& url : urls) {
    // A trailing slash would leave the name empty: "/a/b/" has no filename, so its parent "/a/b"
    // is taken and the name is "b".
    std::filesystem::path chosen = url.lexically_normal();
    if (!chosen.has_filename()) chosen = chosen.parent_path();
    names.push_back(chosen.filename().string());
  }
  // Names and count are provisional, taken from the chosen paths alone; manifestReady() replaces
  // them and fills in the total once the walk is done.
  transfer->status = FileTransferStatus{id, FileTransferStatus::Direction::sending, std::move(names),
                                        static_cast<std::int64_t>(urls.size()), 0, 0, FileTransferPhase::preparing()};
  transfer->urls = std::move(urls);
  transfer->lastActivity = nowMicros();
  // The caller already holds the id, so a closed session still reports an end for it instead of
  // dropping it silently. It is not queued.
  if (closed_) {
    transfer->status.phase = FileTransferPhase::failed(FileTransferIssue::connectionLost);
    report(transfer->status);
    return;
  }
  outgoing_.push_back(transfer);
  report(transfer->status);
  startTicker();
  pump();
}

// Transfers run one at a time: just the front one is prepared, and the next has its turn when
// finishOutgoing() removes it. Calling this at any moment is harmless, because walkStarted stops a
// second walk of the same transfer.
void FileSession::pump() {
  if (outgoing_.empty()) return;
  auto first = outgoing_.front();
  if (first->state != Outgoing::State::preparing || first->walkStarted) return;
  first->walkStarted = true;
  // Up to 100000 items: off the strand, so acks and clipboard messages keep flowing meanwhile.
  std::weak_ptr<FileSession> weak = weak_from_this();
  // The walk gets its own copy of the paths and of the strand, so the pool thread reads no state
  // of the transfer and can post back without the session. The weak pointer lets the session go
  // while a long walk is still running.
  asio::post(env_.pool.executor(), [weak, first, urls = first->urls, strand = strand_] {
    auto manifest = OutgoingFileManifest::build(urls);
    asio::post(strand, [weak, first, manifest = std::move(manifest)]() mutable {
      if (auto self = weak.lock()) self->manifestReady(first, std::move(manifest));
    });
  });
}

void FileSession::manifestReady(const std::shared_ptr<Outgoing>& transfer,
                                Expected<OutgoingFileManifest, FileTransferIssue> manifest) {
  // The transfer may have ended during the walk. It has then left the front of the queue, and the
  // late manifest is dropped.
  if (outgoing_.empty() || outgoing_.front() != transfer || transfer->state != Outgoing::State::preparing) return;
  if (!manifest) {
    // The receiver has heard nothing of this transfer yet, so it ends locally without a Cancel.
    finishOutgoing(transfer, FileTransferPhase::failed(manifest.error()), true);
    return;
  }
  transfer->manifest = std::move(*manifest);
  const OutgoingFileManifest& m = *transfer->manifest;
  transfer->state = Outgoing::State::offered;
  transfer->lastActivity = nowMicros();
  transfer->status.names = m.names;
  transfer->status.itemCount = static_cast<std::int64_t>(m.names.size());
  transfer->status.totalBytes = m.totalBytes();
  report(transfer->status);
  // The offer carries at most offeredNames names, while the local status keeps them all. The
  // minimum keeps the range inside a shorter list.
  std::vector<std::string> offered(
      m.names.begin(), m.names.begin() + std::min<std::size_t>(m.names.size(), FileTransferLimits::offeredNames));
  send(FileMessage::Offer{FileOffer{transfer->status.id, std::move(offered), static_cast<std::int64_t>(m.items.size()),
                                    m.fileCount(), m.totalBytes()}});
}

// Gives null for an id that is not queued, which the handlers take as a message for a transfer
// already ended and ignore.
std::shared_ptr<FileSession::Outgoing> FileSession::findOutgoing(const Uuid& id) const {
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                         [&](const auto& transfer) { return transfer->status.id == id; });
  return it == outgoing_.end() ? nullptr : *it;
}

void FileSession::handleWaiting(const Uuid& id) {
  auto transfer = findOutgoing(id);
  if (!transfer || transfer->state != Outgoing::State::offered) return;
  // The answer time-out starts again.
  transfer->lastActivity = nowMicros();
  // Only the shown phase changes. The state stays offered, because handleAccept() takes an answer
  // in no other state.
  transfer->status.phase = FileTransferPhase::waitingForPermission();
  report(transfer->status);
}

void FileSession::handleAccept(const Uuid& id) {
  auto transfer = findOutgoing(id);
  // A repeated accept finds the state already at sending and changes nothing.
  if (!transfer || transfer->state != Outgoing::State::offered) return;
  transfer->state = Outgoing::State::sending;
  transfer->lastActivity = nowMicros();
  transfer->status.phase = FileTransferPhase::transferring();
  report(transfer->status);
  sendMore(transfer);
}

void FileSession::handleAck(const FileAck& ack) {
  auto transfer = findOutgoing(ack.transfer);
  if (!transfer || transfer->state != Outgoing::State::sending) return;
  auto& inFlight = transfer->inFlight;
  auto found = std::find_if(inFlight.rbegin(), inFlight.rend(), [&](const InFlight& m) { return m.seq == ack.seq; });
  // A stale or repeated ack is no activity.
  if (found == inFlight.rend()) return;
  const std::int64_t now = nowMicros();
  // Copied before the loop below, which removes the element `found` points to.
  const std::int64_t sent = found->sent;
  transfer->lastActivity = now;
  // Cumulative: everything up to the acknowledged message, which is a prefix of the sending order.
  std::int64_t acked = 0;
  // With 4, 5 and 6 in flight, an ack for 5 removes 4 and 5 and leaves 6. Entries were recorded
  // with 0 bytes, so just file content adds to the progress.
  while (!inFlight.empty() && inFlight.front().seq <= ack.seq) {
    acked += inFlight.front().bytes;
    inFlight.pop_front();
  }
  transfer->status.doneBytes += static_cast<std::uint64_t>(acked);
  // `held` is the peer's word: a negative or huge one must not overflow, and time held is never more than
  // the time since sending.
  const std::int64_t elapsed = now - sent;
  // With 30 elapsed, a held of 50 becomes 30 and a held of -5 becomes 0, giving round trips of 0
  // and 30. The inner maximum keeps the upper bound from falling below the lower one, which
  // std::clamp requires.
  const std::int64_t held = std::clamp<std::int64_t>(ack.held, 0, std::max<std::int64_t>(elapsed, 0));
  transfer->controller.onAck(elapsed - held, now, ack.video || videoPlaying_);
  reportProgress(transfer->status, transfer->lastReport);
  // The removed messages made room in the window, so each valid ack drives the sending on.
  sendMore(transfer);
}

void FileSession::sendMore(const std::shared_ptr<Outgoing>& transfer) {
  if (transfer->state != Outgoing::State::sending || closed_) return;
  // The window counts messages, not bytes: at a window of 4 with 3 in flight, one more goes out,
  // whether entry or chunk.
  while (!transfer->allSent && static_cast<std::int64_t>(transfer->inFlight.size()) < transfer->controller.window) {
    // It may have ended in the previous step (a file that changed).
    if (transfer->status.isOver()) return;
    sendNext(transfer);
  }
  // Done waits until the last ack has emptied the window, and doneSent keeps it to one per
  // transfer.
  if (transfer->allSent && !transfer->status.isOver() && transfer->inFlight.empty() && !transfer->doneSent) {
    transfer->doneSent = true;
    send(FileMessage::Done{transfer->status.id, transfer->manifest->skipped});
  }
}

// Takes one step: without an open file it sends the next entry or marks the end of the list,
// otherwise it sends one chunk of the open file. Each step puts at most one message in flight, so
// sendMore() can check the window between steps.
void FileSession::sendNext(const std::shared_ptr<Outgoing>& transfer) {
  const auto& items = transfer->manifest->items;
  if (!transfer->descriptor) {
    if (transfer->itemIndex < items.size())
      sendEntry(transfer);
    else
      transfer->allSent = true;
    return;
  }
  const auto& item = items[transfer->itemIndex];
  // A chunk size of 4 would cut a file of 10 into chunks of 4, 4 and 2.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(item.size - transfer->fileOffset, FileTransferLimits::chunkSize));
  // Read straight into the frame, behind its header.
  std::vector<std::uint8_t> frame(FileChunk::headerLength + n);
  std::uint8_t* const payload = frame.data() + FileChunk::headerLength;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read = ::read(transfer->descriptor.get(), payload + got, n - got);
    if (read < 0 && errno == EINTR) continue;
    // An early end of the file and a read error both leave the loop with too few bytes, and the
    // transfer is aborted.
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  if (got < n) return abortOutgoing(transfer, FileTransferIssue::fileChanged);
  // The number is taken only once the whole chunk has been read, so a failed read leaves no gap in
  // the sequence.
  const std::uint64_t seq = takeSeq(*transfer, static_cast<std::int64_t>(n));
  FileChunk::encodeHeader(frame.data(), transfer->status.id, seq, static_cast<std::uint32_t>(transfer->itemIndex),
                          transfer->fileOffset);
  transport_->sendBinary(std::move(frame));
  transfer->fileOffset += n;
  if (transfer->fileOffset < item.size) return;
  // The file is complete: it must still have the size it was offered with.
  struct stat st;
  // Catches a file that grew: offered with 10 bytes and now 12, it gives its ten without a short
  // read, and only the size shows the change.
  const bool sameSize = ::fstat(transfer->descriptor.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == item.size;
  transfer->descriptor.reset();
  if (!sameSize) return abortOutgoing(transfer, FileTransferIssue::fileChanged);
  ++transfer->itemIndex;
}

void FileSession::sendEntry(const std::shared_ptr<Outgoing>& transfer) {
  const auto& item = transfer->manifest->items[transfer->itemIndex];
  if (item.kind == FileEntry::Kind::file) {
    // Non-blocking, so that a pipe put in the file's place cannot stall the strand; it is refused below.
    files::Descriptor fd(::open(item.url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      const int error = errno;
      // O_NOFOLLOW makes the open fail on a symbolic link put in the file's place, which counts as
      // a changed file like any error other than missing rights.
      return abortOutgoing(transfer, error == EACCES || error == EPERM ? FileTransferIssue::noAccess
                                                                       : FileTransferIssue::fileChanged);
    }
    struct stat st;
    // Asks the open descriptor rather than the path, so the check holds for the very file that
    // will be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return abortOutgoing(transfer, FileTransferIssue::fileChanged);
    // An empty file has no chunks: its descriptor closes at the end of this block, and the index
    // moves on right after the entry.
    if (item.size > 0) {
      transfer->descriptor = std::move(fd);
      transfer->fileOffset = 0;
    }
  }
  const std::uint64_t seq = takeSeq(*transfer, 0);
  send(FileMessage::Entry{FileEntry{transfer->status.id, seq, static_cast<std::uint32_t>(transfer->itemIndex),
                                    item.path, item.kind, item.size, item.modified, item.executable, item.target}});
  // An opened file keeps its index until its last chunk.
  if (!transfer->descriptor) ++transfer->itemIndex;
}

// Numbers entries and chunks in one series and records each as in flight. Appending in rising
// order is what lets handleAck() remove acknowledged messages from the front.
std::uint64_t FileSession::takeSeq(Outgoing& transfer, std::int64_t bytes) {
  const std::uint64_t seq = transfer.nextSeq++;
  transfer.inFlight.push_back({seq, nowMicros(), bytes});
  return seq;
}

// Ends the transfer on both sides. The caller has to return at once, since the descriptor is
// closed and the transfer is out of the queue.
void FileSession::abortOutgoing(const std::shared_ptr<Outgoing>& transfer, FileTransferIssue issue) {
  send(FileMessage::Cancel{transfer->status.id, issue});
  finishOutgoing(transfer, FileTransferPhase::failed(issue), true);
}

void FileSession::finishOutgoing(const std::shared_ptr<Outgoing>& transfer, FileTransferPhase phase,
                                 bool startNext) {
  transfer->descriptor.reset();
  // This final phase is what stops the loop in sendMore(), as the state itself stays unchanged.
  transfer->status.phase = std::move(phase);
  report(transfer->status);
  // Has to come before pump(), which looks at the front of the queue to find the next transfer.
  std::erase(outgoing_, transfer);
  if (startNext) pump();
}

}  // namespace jx
