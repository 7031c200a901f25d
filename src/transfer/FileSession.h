#pragma once
// The whole conversation of one file link, the same on both ends: transfers in both directions (any
// number queued outgoing, one active; at most one incoming) and the clipboard messages. It knows nothing
// of sockets: it sends through a FileLinkTransport, is fed every message that arrives once the link is
// up, and reports each transfer as a FileTransferStatus. Everything runs on the session's own strand;
// public operations only queue work there, in the order they were called, and callbacks are called there.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Clock.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "platform/files/Folder.h"
#include "transfer/FileMessage.h"
#include "transfer/FileTransferStatus.h"
#include "transfer/FileWindowController.h"
#include "transfer/IncomingFileStore.h"
#include "transfer/OutgoingFileManifest.h"

namespace jx {

// What a session sends through. Calls come from the session's strand and must not block; the session
// never learns whether a send succeeded.
class FileLinkTransport {
 public:
  virtual ~FileLinkTransport() = default;
  // One text message: the UTF-8 JSON of a FileMessage.
  virtual void sendText(std::string bytes) = 0;
  virtual void sendBinary(std::vector<std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

// The owner's answer to an offer.
struct FileIncomingDecision {
  // Receive into that store; none: refuse with `issue`.
  std::shared_ptr<const IncomingFileStore> store;
  FileTransferIssue issue = FileTransferIssue::other;

  static FileIncomingDecision accept(std::shared_ptr<const IncomingFileStore> store) { return {std::move(store)}; }
  static FileIncomingDecision reject(FileTransferIssue issue) { return {nullptr, issue}; }
};

class FileSession : public std::enable_shared_from_this<FileSession> {
 public:
  struct Timing {
    // Longest silence while data flows.
    std::chrono::microseconds ackTimeout = std::chrono::seconds(30);
    // Longest wait for the receiver's answer to an offer.
    std::chrono::microseconds answerTimeout = std::chrono::seconds(150);
    std::chrono::microseconds tick = std::chrono::seconds(1);
  };

  // The peer says whether it accepts clipboard text, or sends copied text.
  using ClipboardState = FileMessage::ClipboardState;
  using ClipboardText = FileMessage::ClipboardText;
  using ClipboardEvent = std::variant<ClipboardState, ClipboardText>;

  using OnStatus = std::function<void(const FileTransferStatus&)>;
  // Both may be called from any thread, late, or never; each does its work once, on the strand.
  using Waiting = std::function<void()>;
  using Decide = std::function<void(FileIncomingDecision)>;
  // Without one every offer is refused.
  using DecideIncoming = std::function<void(const FileOffer&, Waiting, Decide)>;
  using OnClipboard = std::function<void(const ClipboardEvent&)>;

  static std::shared_ptr<FileSession> make(Environment& env, std::shared_ptr<FileLinkTransport> transport,
                                            Timing timing);
  // On `strand`, the transport's own: messages then pass between the two without waking another thread.
  static std::shared_ptr<FileSession> make(Environment& env, std::shared_ptr<FileLinkTransport> transport,
                                            Timing timing, Executor strand);
  static std::shared_ptr<FileSession> make(Environment& env, std::shared_ptr<FileLinkTransport> transport) {
    return make(env, std::move(transport), Timing());
  }
  ~FileSession();
  FileSession(const FileSession&) = delete;
  FileSession& operator=(const FileSession&) = delete;

  const Executor& executor() const { return strand_; }

  void setOnStatus(OnStatus onStatus);
  void setDecideIncoming(DecideIncoming decideIncoming);
  void setOnClipboard(OnClipboard onClipboard);

  // A new outgoing transfer of these files and folders; its id at once.
  Uuid sendFiles(std::vector<std::filesystem::path> urls);
  // The user cancels the transfer with that id, outgoing or incoming; an unknown id does nothing.
  void cancel(const Uuid& id);
  // The link is gone: every transfer fails with connectionLost; nothing is sent any more.
  void close();
  void setVideoPlaying(bool playing);
  void sendClipboardState(bool accepts);
  void sendClipboardText(std::string text);

  // Every message received once the link is up, in arrival order, from the link's thread. Past 16 MiB of
  // received bytes not yet handled the link is closed.
  void receiveText(std::string bytes);
  void receiveBinary(std::vector<std::uint8_t> bytes);

  // Bytes received and not yet handled.
  std::int64_t bufferedBytes() const;

 private:
  struct InFlight {
    std::uint64_t seq = 0;
    std::int64_t sent = 0;
    std::int64_t bytes = 0;
  };
  struct Outgoing {
    enum class State { preparing, offered, sending };
    FileTransferStatus status;
    std::vector<std::filesystem::path> urls;
    std::optional<OutgoingFileManifest> manifest;
    bool walkStarted = false;
    State state = State::preparing;
    std::size_t itemIndex = 0;
    files::Descriptor descriptor;
    std::uint64_t fileOffset = 0;
    std::uint64_t nextSeq = 1;
    std::deque<InFlight> inFlight;
    FileWindowController controller;
    std::int64_t lastActivity = 0;
    std::int64_t lastReport = 0;
    bool allSent = false;
    bool doneSent = false;
  };
  struct Incoming {
    FileTransferStatus status;
    FileOffer offer;
    std::unique_ptr<IncomingFileTransfer> transfer;
    bool accepted = false;
    std::uint64_t nextSeq = 1;
    std::int64_t lastActivity = 0;
    std::int64_t lastReport = 0;
  };

  FileSession(Environment& env, std::shared_ptr<FileLinkTransport> transport, Timing timing, Executor strand);

  std::int64_t nowMicros() const;
  void enqueueReceived(std::size_t bytes, std::function<void(std::int64_t arrival)> handler);
  void handleText(const std::string& bytes);
  void handleMessage(FileMessage message);
  void send(const FileMessage& message);
  void report(const FileTransferStatus& status);
  // The 250 ms rule for progress.
  void reportProgress(FileTransferStatus& status, std::int64_t& lastReport);
  void startTicker();
  void tick();

  // Sending side.
  void enqueueOutgoing(const Uuid& id, std::vector<std::filesystem::path> urls);
  void pump();
  void manifestReady(const std::shared_ptr<Outgoing>& transfer,
                     Expected<OutgoingFileManifest, FileTransferIssue> manifest);
  std::shared_ptr<Outgoing> findOutgoing(const Uuid& id) const;
  void handleWaiting(const Uuid& id);
  void handleAccept(const Uuid& id);
  void handleAck(const FileAck& ack);
  void sendMore(const std::shared_ptr<Outgoing>& transfer);
  void sendNext(const std::shared_ptr<Outgoing>& transfer);
  void sendEntry(const std::shared_ptr<Outgoing>& transfer);
  std::uint64_t takeSeq(Outgoing& transfer, std::int64_t bytes);
  // Sends cancel(issue) and ends the transfer failed(issue), starting the next.
  void abortOutgoing(const std::shared_ptr<Outgoing>& transfer, FileTransferIssue issue);
  void finishOutgoing(const std::shared_ptr<Outgoing>& transfer, FileTransferPhase phase, bool startNext);

  // Receiving side.
  void handleOffer(const FileOffer& offer);
  // Answers an offer that breaks the protocol with its refusal (reject, "other"); nothing is begun.
  void refuseOffer(const Uuid& transfer, std::string_view why);
  void markWaiting(const std::shared_ptr<Incoming>& incoming);
  void applyDecision(const std::shared_ptr<Incoming>& incoming, FileIncomingDecision decision);
  void handleEntry(const FileEntry& entry);
  // `chunk` without its payload, which is `payload`.
  void handleChunk(const FileChunk& chunk, std::span<const std::uint8_t> payload, std::int64_t arrival);
  void acknowledge(Incoming& incoming, std::uint64_t seq, std::int64_t held);
  void handleDone(const Uuid& id, std::int64_t skipped);
  // Sends cancel(issue) and ends the incoming transfer failed(issue).
  void abortIncoming(FileTransferIssue issue);
  void finishIncoming(const std::shared_ptr<Incoming>& incoming, FileTransferPhase phase);
  bool isCurrentAccepted(const Uuid& id) const;

  Environment& env_;
  const Executor strand_;
  const std::shared_ptr<FileLinkTransport> transport_;
  const Timing timing_;
  log::LoggerPtr log_;

  mutable std::mutex bufferedMutex_;
  std::int64_t buffered_ = 0;

  // Strand only.
  OnStatus onStatus_;
  DecideIncoming decideIncoming_;
  OnClipboard onClipboard_;
  std::vector<std::shared_ptr<Outgoing>> outgoing_;
  std::shared_ptr<Incoming> incoming_;
  bool videoPlaying_ = false;
  bool closed_ = false;
  std::unique_ptr<RepeatingTimer> ticker_;
};

}  // namespace jx
