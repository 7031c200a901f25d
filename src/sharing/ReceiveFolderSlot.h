#pragma once
// Where received files go and whether they may be written there, as the sharing controller uses it: the
// Downloads folder or a chosen one, the access state, the answer to an incoming offer and the end of a transfer.
// This slot has no chosen folder and no way to ask the user, so it refuses every offer; the receive folder
// with its consent flow takes its place.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/Log.h"
#include "transfer/FileTransferHub.h"
#include "transfer/FileTransferStatus.h"

namespace jx {

class ReceiveFolderSlot {
 public:
  enum class State { undecided, allowed, denied };

  explicit ReceiveFolderSlot(std::filesystem::path downloads) : downloads_(std::move(downloads)) {}
  virtual ~ReceiveFolderSlot() = default;

  // Observed values (main actor).
  const std::filesystem::path& downloads() const { return downloads_; }
  virtual std::optional<std::filesystem::path> chosen() const { return std::nullopt; }
  virtual bool hasChosenFolder() const { return false; }
  virtual State state() const { return State::undecided; }
  // The stored choice, read afresh; callable from any thread (the hub asks on its own).
  virtual std::optional<std::filesystem::path> currentChoice() const { return std::nullopt; }
  // Forgets the chosen folder (and the last choice's error).
  virtual void clearChoice() {}
  // Answers an incoming offer, at once or later (`waiting` first when the user is asked).
  virtual void ensureAccess(const FileOffer& offer, const FileTransferHub::Peer& peer, std::function<void()> waiting,
                            std::function<void(bool)> answer) {
    (void)offer;
    (void)peer;
    (void)waiting;
    log::logger("files")->info("an offer of files is refused: there is no way to ask where they may go");
    answer(false);
  }
  // A finished or failed transfer.
  virtual void handleTransferStatus(const FileTransferStatus& status) { (void)status; }
  // Reloads the chosen folder; a denied state is checked again.
  virtual void refresh() {}

 private:
  std::filesystem::path downloads_;
};

}  // namespace jx
