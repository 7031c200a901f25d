/*
 * Turns a transfer's state into what the user sees: a percentage, a status line, a failure
 * sentence and the time an ended row stays. The status line is chosen by phase, and a failed phase
 * is passed on to the failure texts. Both take the direction into account, so one issue speaks of
 * this computer when receiving and of the peer when sending. Everything is computed from the
 * fields on each call and changes none of them.
 */
#include "transfer/FileTransferStatus.h"

#include <algorithm>

namespace jx {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDotSeparator = " \u00B7 ";

}  // namespace

// Sets only the fields a finished phase uses. The issue keeps its default, so two finished phases
// compare equal whenever their names and skipped counts match.
FileTransferPhase FileTransferPhase::finished(std::vector<std::string> names, std::int64_t skipped) {
  FileTransferPhase phase(Kind::finished);
  phase.names_ = std::move(names);
  phase.skipped_ = skipped;
  return phase;
}

FileTransferPhase FileTransferPhase::failed(FileTransferIssue issue) {
  FileTransferPhase phase(Kind::failed);
  phase.issue_ = issue;
  return phase;
}

bool FileTransferStatus::isOver() const {
  return phase.is(FileTransferPhase::Kind::finished) || phase.is(FileTransferPhase::Kind::failed);
}

int FileTransferStatus::percent() const {
  // Guards the division below. A transfer made up only of empty files therefore reads 0 even after
  // it has finished.
  if (totalBytes == 0) return 0;
  // Wide enough that done * 100 cannot overflow.
  const std::uint64_t done = std::min(doneBytes, totalBytes);
  // The division truncates: 999 of 1000 bytes gives 99900 / 1000, so 99. The value 100 needs every
  // byte to be done.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(done) * 100 / totalBytes;
  return static_cast<int>(std::min<unsigned __int128>(scaled, 100));
}

std::optional<std::chrono::seconds> FileTransferStatus::dismissDelay() const {
  using namespace std::chrono_literals;
  // None is also the answer for a phase that is still running, so it means "stays until dismissed"
  // only when isOver() is true.
  if (phase.is(FileTransferPhase::Kind::finished)) return direction == Direction::receiving ? 20s : 5s;
  if (phase.is(FileTransferPhase::Kind::failed) && phase.issue() == FileTransferIssue::cancelled) return 5s;
  return std::nullopt;
}

// False on the sending side for the same issue, because there the setting that is off belongs to
// the peer.
bool FileTransferStatus::isReceivingOffFailure() const {
  return direction == Direction::receiving && phase.is(FileTransferPhase::Kind::failed) &&
         phase.issue() == FileTransferIssue::receivingOff;
}

std::string FileTransferStatus::nameSummary(const std::vector<std::string>& names) {
  const std::size_t n = names.size();
  // Must come first, since front() on an empty vector is undefined.
  if (n == 0) return "Files";
  if (n == 1) return names.front();
  // Three names give "a and 2 more". At 16 the list may have been cut at the offer's limit, so a
  // number could be too low.
  if (n <= 15) return names.front() + " and " + std::to_string(n - 1) + " more";
  return names.front() + " and others";
}

std::string FileTransferStatus::summary(const std::string& peerName, const std::string& folderName) const {
  const bool receiving = direction == Direction::receiving;
  const std::string ellipsis(kEllipsis);
  switch (phase.kind()) {
    case FileTransferPhase::Kind::preparing:
      return (receiving ? "Getting ready for " : "Preparing ") + namesText() + ellipsis;
    case FileTransferPhase::Kind::waitingForPermission:
      return receiving ? "Waiting for you to allow access to " + folderName + ellipsis
                       : "Waiting for permission on " + peerName + ellipsis;
    case FileTransferPhase::Kind::transferring:
      return (receiving ? "Receiving " : "Sending ") + namesText() + std::string(kDotSeparator) +
             std::to_string(percent()) + "%";
    case FileTransferPhase::Kind::finished: {
      // Takes the phase's names rather than the status's own, so an item that was stored under a
      // new name is shown as it can be found.
      std::string line = nameSummary(phase.names()) + (receiving ? " arrived in " + folderName : " sent to " + peerName);
      // One skipped item adds ". 1 item couldn't be included."; zero adds nothing.
      if (phase.skipped() >= 1)
        line += ". " + std::to_string(phase.skipped()) + (phase.skipped() == 1 ? " item" : " items") +
                " couldn't be included.";
      return line;
    }
    case FileTransferPhase::Kind::failed:
      return failureText(phase.issue(), peerName, folderName);
  }
  // Reached only by a kind outside the enum. Without a default label, compilers can warn when a
  // new kind has no case above.
  return {};
}

std::string FileTransferStatus::failureText(FileTransferIssue issue, const std::string& peerName,
                                            const std::string& folderName) const {
  const bool receiving = direction == Direction::receiving;
  // These faults lie with the receiving end, which is this computer or the peer depending on the
  // direction.
  const std::string who = receiving ? "this computer" : peerName;
  switch (issue) {
    case FileTransferIssue::receivingOff:
      return "Receive Files is off on " + who + ".";
    case FileTransferIssue::noSpace:
      return "There isn't enough free space on " + who + ".";
    case FileTransferIssue::tooLarge:
      return "That's too much to send at once.";
    case FileTransferIssue::busy:
      return receiving ? "This computer is already receiving files."
                       : peerName + " is already receiving files. Try again in a moment.";
    case FileTransferIssue::noAccess:
      return receiving ? "Files can't be saved to " + folderName + "."
                       : peerName + " can't save files right now. Check Receive Files on that computer, then send again.";
    case FileTransferIssue::cancelled:
      return "The transfer was cancelled.";
    case FileTransferIssue::connectionLost:
      return "The connection was lost, so the transfer stopped.";
    case FileTransferIssue::fileChanged:
      return "A file changed or couldn't be read while it was being sent.";
    case FileTransferIssue::timedOut:
      return "The transfer stopped responding.";
    // Both share the general sentence, so the user is not told that a path was refused.
    case FileTransferIssue::badPath:
    case FileTransferIssue::other:
      return "The transfer couldn't finish.";
  }
  return "The transfer couldn't finish.";
}

}  // namespace jx
