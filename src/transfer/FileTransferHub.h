#pragma once
// The accepting end of file links: a TLS WebSocket listener on the file-link port, at most one live
// link per paired Mac (the newest wins), each with its FileSession. It asks the viewer server whom a
// link's token belongs to, decides where incoming offers go, starts outgoing transfers, cancels
// transfers for the transfer panel and passes on whether video is being watched.
//
// Connections, their messages and their ends arrive on the listener's strand; the hub's table of links
// and each link's phase sit behind their own mutexes, never held together, never across a call out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Environment.h"
#include "core/Log.h"
#include "net/WebSocketListener.h"
#include "server/Endpoints.h"
#include "transfer/ClipboardSync.h"
#include "transfer/FileSession.h"
#include "transfer/PartialFileLedger.h"

namespace jx {

class FileTransferHub final : public FileLinkEndpoint, public std::enable_shared_from_this<FileTransferHub> {
 public:
  using Peer = FileLinkEndpoint::Peer;
  // Whether the destination may be written; `answer` may come later, from any thread.
  using EnsureAccess = std::function<void(const FileOffer& offer, const Peer& peer, std::function<void()> waiting,
                                          std::function<void(bool)> answer)>;
  using OnStatus = std::function<void(const FileTransferStatus& status, const Peer& peer)>;
  // The folder the user chose for received files, if any.
  using ChosenFolder = std::function<std::optional<std::filesystem::path>()>;

  struct Options {
    // Received files go here unless a folder is chosen (Downloads).
    std::filesystem::path directory;
    std::shared_ptr<PartialFileLedger> ledger;
    std::uint16_t requestedPort = 8381;
    FileSession::Timing timing;
    // How long a new connection may take to say hello.
    Clock::Duration helloTimeout = std::chrono::seconds(5);
    // Stands in for the volume's free space (tests).
    IncomingFileStore::FreeSpace freeSpace;
  };

  static std::shared_ptr<FileTransferHub> make(Environment& env, Options options);
  ~FileTransferHub() override;

  // FileLinkEndpoint: the viewer server's side.
  void setAuthorize(Authorize authorize) override;
  void setOnLinksChanged(std::function<void()> onLinksChanged) override;
  void setConnectionLimiter(std::shared_ptr<net::ConnectionLimiter> limiter) override;
  // Sweeps the ledger, then listens (TLS 1.3 with an identity, 1 MiB messages).
  Task<std::uint16_t> start(std::shared_ptr<const crypto::TlsIdentity> identity) override;
  void stop() override;
  void setVideoPlaying(bool playing) override;
  void closeAllLinks() override;
  std::set<std::string> linkedTokenHashes() const override;

  // The sharing controller's side; callable from any thread.
  void setEnsureAccess(EnsureAccess ensureAccess);
  void setOnStatus(OnStatus onStatus);
  void setChosenFolder(ChosenFolder chosenFolder);
  void setClipboard(std::shared_ptr<ClipboardSync> clipboard);
  // Whether incoming offers are considered at all ("receivesFiles").
  void setReceiving(bool receiving);
  // A new transfer to that Mac; none without a live link to it.
  std::optional<Uuid> sendFiles(std::vector<std::filesystem::path> urls, const std::string& tokenHash);
  // The session that owns the transfer cancels it; the others ignore the id.
  void cancel(const Uuid& id);

 private:
  struct Link;
  struct Callbacks {
    Authorize authorize;
    std::function<void()> onLinksChanged;
    EnsureAccess ensureAccess;
    OnStatus onStatus;
    ChosenFolder chosenFolder;
    std::shared_ptr<ClipboardSync> clipboard;
  };

  FileTransferHub(Environment& env, Options options);
  Callbacks callbacks() const;
  void acceptConnection(std::shared_ptr<WebSocketConnection> connection, const Executor& queue);
  void handleText(const std::shared_ptr<Link>& link, std::string bytes);
  static Task<void> authorizeLink(std::weak_ptr<FileTransferHub> weak, std::shared_ptr<Link> link,
                                  Authorize authorize, std::string token);
  void completeLink(const std::shared_ptr<Link>& link, const Peer& peer);
  // A link's connection ended (`error` none: in order); logged in its one end line.
  void handleClosed(const std::shared_ptr<Link>& link, const std::optional<std::error_code>& error);
  void decideIncoming(const FileOffer& offer, const Peer& peer, FileSession::Waiting waiting,
                      FileSession::Decide decide);
  // Takes a link out of service: detached from clipboard sync, its session closed, its connection closed (`why`, when
  // given, in the line of its end).
  void retire(const std::shared_ptr<Link>& link, const Callbacks& callbacks, std::string why);

  Environment& env_;
  const Options options_;
  log::LoggerPtr log_;

  mutable std::mutex mutex_;  // guards what follows
  Callbacks callbacks_;
  std::map<std::string, std::shared_ptr<Link>> links_;
  bool receiving_ = true;
  bool videoPlaying_ = false;
  std::shared_ptr<WebSocketListener> listener_;
  std::shared_ptr<net::ConnectionLimiter> limiter_;  // guarded by mutex_
};

}  // namespace jx
