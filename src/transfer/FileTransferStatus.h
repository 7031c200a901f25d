#pragma once
// The one value through which the rest of the system sees a file transfer, and every text that describes
// one to the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Uuid.h"
#include "transfer/FileMessage.h"

namespace jx {

class FileTransferPhase {
 public:
  enum class Kind { finished, failed, preparing, waitingForPermission, transferring };

  FileTransferPhase() = default;
  // Ended well: the final top-level names as the receiver stored them, and the items the sender left out.
  static FileTransferPhase finished(std::vector<std::string> names, std::int64_t skipped);
  static FileTransferPhase failed(FileTransferIssue issue);
  static FileTransferPhase preparing() { return FileTransferPhase(Kind::preparing); }
  static FileTransferPhase waitingForPermission() { return FileTransferPhase(Kind::waitingForPermission); }
  static FileTransferPhase transferring() { return FileTransferPhase(Kind::transferring); }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // Of a finished phase.
  const std::vector<std::string>& names() const { return names_; }
  std::int64_t skipped() const { return skipped_; }
  // Of a failed phase.
  FileTransferIssue issue() const { return issue_; }

  bool operator==(const FileTransferPhase&) const = default;

 private:
  explicit FileTransferPhase(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::preparing;
  std::vector<std::string> names_;
  std::int64_t skipped_ = 0;
  FileTransferIssue issue_ = FileTransferIssue::other;
};

struct FileTransferStatus {
  enum class Direction { sending, receiving };

  // The transfer's id on the wire, the same on both ends.
  Uuid id;
  Direction direction = Direction::sending;
  // Sending: the chosen items' names, then the manifest's top-level names. Receiving: the offer's names.
  std::vector<std::string> names;
  // Sending: chosen items, then top-level items. Receiving: the offer's count of items at every depth.
  std::int64_t itemCount = 0;
  std::uint64_t totalBytes = 0;
  // Acknowledged (sending) or written (receiving).
  std::uint64_t doneBytes = 0;
  FileTransferPhase phase;

  bool operator==(const FileTransferStatus&) const = default;

  bool isOver() const;
  // 0 to 100, rounded down; 0 while the total is unknown.
  int percent() const;
  std::string namesText() const { return nameSummary(names); }
  // How long the row of an ended transfer stays on screen; none: until the user dismisses it.
  std::optional<std::chrono::seconds> dismissDelay() const;
  bool isReceivingOffFailure() const;
  // The status line.
  std::string summary(const std::string& peerName, const std::string& folderName) const;

  std::string failureText(FileTransferIssue issue, const std::string& peerName, const std::string& folderName) const;
  // "Files", one name, "a and 2 more", or "a and others" for 16 names (an offer carries no more).
  static std::string nameSummary(const std::vector<std::string>& names);
};

}  // namespace jx
