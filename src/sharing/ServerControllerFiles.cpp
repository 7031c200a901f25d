// Files and clipboard: the hub wired to the receive folder and the transfer list, clipboard sync, and the
// user's actions on transfers.

#include <boost/asio/post.hpp>

#include <set>

#include "platform/system/FileManager.h"
#include "sharing/ServerController.h"

namespace jx {

// Runs on the main executor as a step of starting, before the server itself starts. The hub's
// status and access callbacks are posted to main and hold the controller weakly, so neither keeps
// it alive. Without a hub, clipboard sync is not started either.
void ServerController::connectFileHubAndClipboard() {
  if (!fileHub_) return;
  fileHub_->setReceiving(receivesFiles_.get());
  // Captures the folder choice object instead of `this`, so the hub can ask for the current folder
  // without reaching the controller.
  fileHub_->setChosenFolder([choice = receiveFolder_->choice()] { return choice->currentURL(); });
  startClipboardSync();
  std::weak_ptr<ServerController> weak = weak_from_this();
  auto main = mainExecutor();
  fileHub_->setOnStatus([weak, main](const FileTransferStatus& status, const FileTransferHub::Peer& peer) {
    asio::post(main, [weak, status, name = peer.name] {
      if (auto self = weak.lock()) self->handleTransferStatus(status, name);
    });
  });
  fileHub_->setEnsureAccess([weak, main](const FileOffer& offer, const FileTransferHub::Peer& peer,
                                         std::function<void()> waiting, std::function<void(bool)> answer) {
    // The hub waits for `answer`, so a controller that has gone must still refuse. The check is
    // made here and again after the post, because the controller can end while the task is queued.
    if (weak.expired()) {
      answer(false);
      return;
    }
    // The lambda is `mutable` so that the two captured callbacks can be moved on to
    // `ensureAccess`; in a const lambda `std::move` would only copy them.
    asio::post(main, [weak, offer, peer, waiting = std::move(waiting), answer = std::move(answer)]() mutable {
      auto self = weak.lock();
      if (!self) {
        answer(false);
        return;
      }
      self->receiveFolder_->ensureAccess(offer, peer.name, std::move(waiting), std::move(answer));
    });
  });
}

// At most one for the life of the controller.
void ServerController::startClipboardSync() {
  // `clipboard_` is set on the last line below, so a later start of sharing returns here and keeps
  // the existing sync.
  if (clipboard_ || !platform_.clipboard) return;
  ClipboardSync::Options options;
  options.pollEvery = std::chrono::milliseconds(500);
  options.echoWindow = std::chrono::seconds(10);
  options.noPromptKey = std::string(kClipboardNoPromptKey);
  auto clipboard = ClipboardSync::make(env_, platform_.clipboard, std::move(options));
  std::weak_ptr<ServerController> weak = weak_from_this();
  auto main = mainExecutor();
  clipboard->setOnStatus([weak, main](const ClipboardSync::Status& status) {
    asio::post(main, [weak, status] {
      if (auto self = weak.lock()) self->clipboardStatus_.set(status);
    });
  });
  clipboard->setOnTooLong([weak, main] {
    asio::post(main, [weak] {
      if (auto self = weak.lock()) self->clipboardTextTooLong();
    });
  });
  fileHub_->setClipboard(clipboard);
  // Switched on only after both handlers are set and the hub has the clipboard.
  clipboard->setEnabled(syncsClipboard_.get());
  clipboard_ = std::move(clipboard);
}

void ServerController::clipboardTextTooLong() {
  clipboardTooLong_.set(true);
  // The notice stays until 5 s after the last report.
  clipboardNoticeExpiry_ = env_.clock.schedule(mainExecutor(), kClipboardNoticeTime, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->clipboardTooLong_.set(false);
  });
}

// Finds the row by transfer id, then removes, updates or appends it in a copy of the list and
// publishes that copy.
void ServerController::handleTransferStatus(const FileTransferStatus& status, const std::string& peerName) {
  const bool ended = status.phase.is(FileTransferPhase::Kind::finished) || status.phase.is(FileTransferPhase::Kind::failed);
  if (ended) receiveFolder_->handleTransferStatus(status);
  const bool receivingFailed =
      status.direction == FileTransferStatus::Direction::receiving && status.phase.is(FileTransferPhase::Kind::failed);
  // A receive refused for lack of access while the user has not yet decided on the folder is not a
  // failure to show: the question is still open, so its row is taken away.
  const bool stillAsking = receivingFailed && status.phase.issue() == FileTransferIssue::noAccess &&
                           receiveFolder_->state() == ReceiveFolderState::undecided;
  auto items = fileTransfers_.get();
  if (status.isReceivingOffFailure() || stillAsking) {
    std::erase_if(items, [&](const FileTransferItem& item) { return item.status.id == status.id; });
  } else if (auto found = std::find_if(items.begin(), items.end(),
                                       [&](const FileTransferItem& item) { return item.status.id == status.id; });
             found != items.end()) {
    // A new phase waits its own delay afresh.
    if (found->status.phase.kind() != status.phase.kind()) found->dismissAt.reset();
    // Assigned after the comparison above, which needs the old phase. Progress within one phase
    // keeps the deadline already set.
    found->status = status;
  } else {
    // The folder is refreshed, then stored in the row, so revealing the files later looks where
    // they were put even if another folder has been chosen since.
    receiveFolder_->refresh();
    items.push_back({status, peerName, receiveFolder_->chosen().value_or(receiveFolder_->downloads()), {}});
  }
  publishFileTransfers(std::move(items));
}

// Leaves out the transfer being asked about, then keeps the newest rows. With a limit of 3, rows a
// to e with b asking give c, d, e. The pointers refer into `items` and are valid only while that
// vector is unchanged.
std::vector<const FileTransferItem*> listedFileTransfers(const std::vector<FileTransferItem>& items,
                                                         const std::optional<Uuid>& asking) {
  std::vector<const FileTransferItem*> listed;
  for (const auto& item : items)
    if (!asking || item.status.id != *asking) listed.push_back(&item);
  if (listed.size() > kListedFileTransfers)
    listed.erase(listed.begin(), listed.end() - static_cast<std::ptrdiff_t>(kListedFileTransfers));
  return listed;
}

// Sets each row's deadline, stores the list and arms one timer for the earliest deadline. Changes
// to rows in this file go through here, so list and timer stay in step.
void ServerController::publishFileTransfers(std::vector<FileTransferItem> items) {
  if (!followsTransferQuestion_) {
    // The question coming or going changes which rows are listed, and so which rows count down.
    followsTransferQuestion_ = true;
    // The flag keeps repeated publishing from piling up registrations. It is cleared in the posted
    // task, so the publish that follows registers again.
    withObservationTracking([this] { return receiveFolder_->request(); },
                            [weak = weak_from_this(), main = mainExecutor()] {
                              asio::post(main, [weak] {
                                auto self = weak.lock();
                                if (!self) return;
                                self->followsTransferQuestion_ = false;
                                self->publishFileTransfers(self->fileTransfers_.get());
                              });
                            });
  }
  const auto& request = receiveFolder_->request();
  std::set<Uuid> listed;
  for (const auto* item : listedFileTransfers(items, request ? std::optional<Uuid>(request->id) : std::nullopt))
    listed.insert(item->status.id);
  const auto now = env_.clock.now();
  std::optional<Clock::TimePoint> earliest;
  for (auto& item : items) {
    // A deadline already set is kept, so publishing again does not prolong a row. With a 5 s
    // delay, a row first listed at 10 s is due at 15 s, even if published again at 12 s; if it
    // drops out of the list and returns at 20 s, it is due at 25 s.
    const auto delay = item.status.dismissDelay();
    if (!delay || !listed.contains(item.status.id))
      item.dismissAt.reset();
    else if (!item.dismissAt)
      item.dismissAt = now + *delay;
    if (item.dismissAt && (!earliest || *item.dismissAt < *earliest)) earliest = item.dismissAt;
  }
  fileTransfers_.assign(std::move(items));
  // Dropped before the early return, so no old timer remains when no row is counting down.
  fileTransferDismissal_.reset();
  if (!earliest) return;
  // A deadline of 15 s seen at 17 s gives -2 s, which is raised to zero so that the row goes at
  // once.
  fileTransferDismissal_ = env_.clock.schedule(mainExecutor(), std::max(*earliest - now, Clock::Duration::zero()),
                                               [weak = weak_from_this()] {
                                                 if (auto self = weak.lock()) self->dismissDueFileTransfers();
                                               });
}

void ServerController::dismissDueFileTransfers() {
  auto items = fileTransfers_.get();
  const auto now = env_.clock.now();
  // Rows due exactly now are included; otherwise a timer firing on the deadline would remove
  // nothing and be armed again with no delay.
  std::erase_if(items, [&](const FileTransferItem& item) { return item.dismissAt && *item.dismissAt <= now; });
  publishFileTransfers(std::move(items));
}

// Clients with the same file target count once, and the first one stands for it: targets A, none,
// A, B give the first and fourth client.
std::vector<ClientSummary> ServerController::fileTargets(const std::vector<ClientSummary>& clients) {
  std::vector<ClientSummary> targets;
  std::set<std::string> seen;
  for (const auto& client : clients)
    if (client.fileTarget && seen.insert(*client.fileTarget).second) targets.push_back(client);
  return targets;
}

void ServerController::sendFiles(const ClientSummary& client) {
  if (!client.fileTarget || !options_.chooseFilesToSend) return;
  // The target is copied because the choice may come back after the client list has changed. The
  // controller and hub are checked again then, and an empty choice sends nothing.
  options_.chooseFilesToSend(
      [weak = weak_from_this(), target = *client.fileTarget](std::vector<std::filesystem::path> chosen) {
        auto self = weak.lock();
        if (!self || chosen.empty() || !self->fileHub_) return;
        self->fileHub_->sendFiles(std::move(chosen), target);
      });
}

void ServerController::revealFileTransfer(const FileTransferItem& item) const {
  if (!item.status.phase.is(FileTransferPhase::Kind::finished)) return;
  std::vector<std::filesystem::path> paths;
  // Names of the folder's own items only: a peer's name that climbs out is not shown.
  for (const auto& name : item.status.phase.names()) {
    const std::filesystem::path component(name);
    // A name must be a single component. The slash test also stops absolute names, since joining a
    // folder with `/x` yields `/x` and drops the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    paths.push_back(item.folder / component);
  }
  if (options_.revealFiles) {
    options_.revealFiles(std::move(paths));
  } else {
    revealInFileManager(std::move(paths));
  }
}

// Only the row is removed; the hub is not told. An unknown id leaves the rows as they are.
void ServerController::dismissFileTransfer(const Uuid& id) {
  auto items = fileTransfers_.get();
  std::erase_if(items, [&](const FileTransferItem& item) { return item.status.id == id; });
  publishFileTransfers(std::move(items));
}

}  // namespace jx
