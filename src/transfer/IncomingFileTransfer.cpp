/*
 * Builds a transfer inside its staging folder and moves the finished items into the destination. A
 * file entry opens a file, the chunks after it fill it from front to back, and the next entry or
 * finish() closes and checks it. Symbolic links are only noted on arrival and made in finish(), so
 * no file is written through one of them. A call that fails leaves the staging folder in place;
 * finish() on success and cancel() remove it.
 */
#include "transfer/IncomingFileTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace jx {

namespace {

// Readable by the owner alone while incomplete; closeOpenFile() sets the final mode.
constexpr mode_t kPartialFileMode = 0600;
constexpr mode_t kFolderMode = 0755;

std::string joined(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

// Resolution that would leave the staging folder (EXDEV from RESOLVE_BENEATH) is a path fault.
FileTransferIssue issueForResolution(files::Errno error) {
  return error == EXDEV ? FileTransferIssue::badPath : issueForErrno(error);
}

}  // namespace

// For names sent by the peer: a name that is missing, taken, too long or of the wrong type counts
// as a bad path.
FileTransferIssue issueForErrno(files::Errno error) {
  switch (error) {
    case ENOENT:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return FileTransferIssue::badPath;
    case EPERM:
    case EACCES:
      return FileTransferIssue::noAccess;
    case ENOSPC:
    case EDQUOT:
      return FileTransferIssue::noSpace;
    default:
      return FileTransferIssue::other;
  }
}

// For work on the destination itself, where the peer's paths are not to blame: EEXIST becomes
// other here, not badPath.
FileTransferIssue issueForError(files::Errno error) {
  const FileTransferIssue issue = issueForErrno(error);
  return issue == FileTransferIssue::noAccess || issue == FileTransferIssue::noSpace ? issue : FileTransferIssue::other;
}

IncomingFileTransfer::IncomingFileTransfer(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.rename)
    parts_.rename = [](const files::Folder& from, std::string_view name, const files::Folder& to,
                       std::string_view newName) { return from.renameExclusively(name, to, newName); };
}

Expected<void, FileTransferIssue> IncomingFileTransfer::entry(const FileEntry& entry) {
  // A new entry ends the previous file, so a file that is still short fails here, before the new
  // entry is looked at.
  if (auto closed = closeOpenFile(); !closed) return closed;
  // No more items than the offer counted: free space was checked for that many.
  if (++items_ > std::min(FileTransferLimits::maxItems, parts_.offer.itemCount))
    return Unexpected(FileTransferIssue::tooLarge);
  auto components = FilePathRules::validate(entry.path);
  if (!components || !linkRules_.admitEntry(*components)) return Unexpected(FileTransferIssue::badPath);
  // Keeps each top-level name once, in order of arrival: "a/x" and "a/y" add "a" a single time,
  // and finish() moves it as a whole.
  if (std::find(topLevel_.begin(), topLevel_.end(), components->front()) == topLevel_.end())
    topLevel_.push_back(components->front());
  const std::string relative = joined(*components);

  switch (entry.kind) {
    case FileEntry::Kind::file: {
      // declaredBytes_ never exceeds the offer's total, so the difference cannot wrap.
      if (entry.size > parts_.offer.totalBytes - declaredBytes_) return Unexpected(FileTransferIssue::tooLarge);
      // With a total of 100 and 70 declared, a file of 40 was refused above, while one of 30 fits
      // exactly.
      declaredBytes_ += entry.size;
      auto file = parts_.staging.createFile(relative, kPartialFileMode);
      if (!file) return Unexpected(issueForResolution(file.error()));
      open_ = OpenFile{std::move(*file), entry.index, entry.size, entry.modified, entry.executable, 0};
      return {};
    }
    case FileEntry::Kind::folder: {
      auto made = parts_.staging.makeFolder(relative, kFolderMode);
      if (made) return {};
      // A folder may be announced again or exist already. Anything else under that name, such as a
      // file, remains an error.
      if (made.error() == EEXIST) {
        auto existing = parts_.staging.status(relative);
        if (existing && S_ISDIR(existing->st_mode)) return {};
      }
      return Unexpected(issueForResolution(made.error()));
    }
    case FileEntry::Kind::symlink: {
      if (!entry.target || !FilePathRules::isSafeLinkTarget(*entry.target, *components) ||
          !linkRules_.admitLink(*components, *entry.target))
        return Unexpected(FileTransferIssue::badPath);
      links_.push_back({relative, components->front(), *entry.target});
      return {};
    }
  }
  return Unexpected(FileTransferIssue::other);
}

Expected<void, FileTransferIssue> IncomingFileTransfer::chunk(const FileChunk& header,
                                                            std::span<const std::uint8_t> payload) {
  // Chunks must follow each other without gaps or overlaps. With a size of 10 and 6 written, the
  // next one starts at 6 and carries at most 4 bytes. Since written never passes size, the
  // subtraction can't wrap.
  if (!open_ || header.index != open_->index || header.offset != open_->written ||
      payload.size() > open_->size - open_->written)
    return Unexpected(FileTransferIssue::fileChanged);
  if (parts_.beforeWrite) parts_.beforeWrite();
  const std::uint8_t* data = payload.data();
  std::size_t left = payload.size();
  while (left > 0) {
    const ssize_t wrote = ::write(open_->descriptor.get(), data, left);
    if (wrote < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Unexpected(issueForErrno(errno));
    }
    // write() may take fewer bytes than asked; the loop goes on with the rest.
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  open_->written += payload.size();
  return {};
}

Expected<void, FileTransferIssue> IncomingFileTransfer::closeOpenFile() {
  if (!open_) return {};
  // Taken out first so that it is never finished twice; its descriptor closes when `file` goes.
  OpenFile file = std::move(*open_);
  open_.reset();
  if (file.written != file.size) return Unexpected(FileTransferIssue::fileChanged);
  // fchmod() ignores the umask, so the finished file gets exactly this mode.
  if (::fchmod(file.descriptor.get(), file.executable ? 0755 : 0644) != 0) return Unexpected(issueForErrno(errno));
  // Converting a NaN or a value beyond the range of time_t would be undefined. The bound lies just
  // under 2^63, about 9.22e18.
  if (file.modified && std::isfinite(*file.modified) && *file.modified > 0 && *file.modified < 9.2e18) {
    // Whole seconds only; a time too large for the clock is left as the write left it.
    const timespec times[2] = {{static_cast<time_t>(*file.modified), 0}, {static_cast<time_t>(*file.modified), 0}};
    (void)::futimens(file.descriptor.get(), times);
  }
  return {};
}

Expected<std::vector<std::string>, FileTransferIssue> IncomingFileTransfer::finish() {
  // The last file has no following entry to close it.
  if (auto closed = closeOpenFile(); !closed) return Unexpected(closed.error());
  // Links that arrived in an order the entry checks could not see through.
  if (!linkRules_.allLinksSafe()) return Unexpected(FileTransferIssue::badPath);
  for (const auto& link : links_)
    if (auto made = parts_.staging.makeSymlink(link.relative, link.target); !made)
      return Unexpected(issueForResolution(made.error()));
  // The kernel's word on each link, once all exist: followed from its top-level folder it must stay in it.
  // A dangling link, or a loop, harms nothing.
  for (const auto& link : links_) {
    // Opening the top-level folder makes it the root of the check, so a link from one top-level
    // item into another is refused too.
    auto top = parts_.staging.openFolder(link.topLevel);
    if (!top) return Unexpected(issueForResolution(top.error()));
    // The added 1 skips the slash: "App/lib/x" under "App" is resolved as "lib/x". The link has to
    // lie below its top-level folder for this to work.
    auto resolved = top->resolveBeneath(link.relative.substr(link.topLevel.size() + 1));
    if (!resolved && resolved.error() == EXDEV) return Unexpected(FileTransferIssue::badPath);
  }
  std::vector<std::string> names;
  // Starts only after every link has passed, so a refused link means that no item was moved out.
  for (const auto& name : topLevel_) {
    auto placed = moveIntoPlace(name);
    if (!placed) return Unexpected(placed.error());
    names.push_back(std::move(*placed));
  }
  removeStaging();
  return names;
}

Expected<std::string, FileTransferIssue> IncomingFileTransfer::moveIntoPlace(const std::string& name) {
  // Names lost to another process between the check and the move. Remembering them makes the next
  // round pick a different one.
  std::set<std::string> tried;
  const auto isTaken = [&](const std::string& candidate) {
    return tried.count(candidate) > 0 || parts_.destination.status(candidate).has_value();
  };
  while (true) {
    const std::string candidate = FileNameResolver::uniqueName(name, isTaken);
    auto moved = parts_.rename(parts_.staging, name, parts_.destination, candidate);
    if (moved) return candidate;
    const files::Errno error = moved.error();
    if (error == EEXIST) {
      tried.insert(candidate);
      continue;
    }
    // These three mean that exclusive rename isn't supported; other errors are real failures.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return Unexpected(issueForErrno(error));
    // No exclusive rename on this file system: a second name for a file or link, never a plain rename.
    // A folder has no such move.
    auto item = parts_.staging.status(name);
    if (!item) return Unexpected(issueForErrno(item.error()));
    if (S_ISDIR(item->st_mode)) return Unexpected(FileTransferIssue::other);
    // A hard link fails if the name exists, so it can't overwrite anything either.
    auto linked = parts_.staging.linkExclusively(name, parts_.destination, candidate);
    if (!linked) {
      if (linked.error() == EEXIST) {
        tried.insert(candidate);
        continue;
      }
      return Unexpected(issueForErrno(linked.error()));
    }
    (void)parts_.staging.removeName(name);
    // The result of dropping the staging name is ignored, because removeStaging() clears what is
    // left and the content lives on under the new link.
    return candidate;
  }
}

void IncomingFileTransfer::removeStaging() {
  // Makes a second call harmless: cancel() after a successful finish() leaves the placed items
  // alone.
  if (ended_) return;
  ended_ = true;
  open_.reset();
  (void)parts_.destination.removeTree(parts_.stagingName);
  // Comes after the removal, so a process killed in between still has the entry for a later sweep.
  if (parts_.ledger) parts_.ledger->remove(parts_.stagingPath);
}

void IncomingFileTransfer::cancel() {
  open_.reset();
  removeStaging();
}

}  // namespace jx
