#pragma once
// Writes one admitted incoming transfer: every item below the transfer's staging folder, relative to its
// open descriptor (never through a link, files created exclusively), links made last and checked by the
// kernel not to resolve out of their top-level folder, and the finished top-level items moved into the
// destination by an exclusive rename under a free name. Used from its session's strand only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "platform/files/Folder.h"
#include "transfer/FileMessage.h"
#include "transfer/FilePathRules.h"
#include "transfer/PartialFileLedger.h"

namespace jx {

// The failure of a file-system call as the peer and the user see it.
FileTransferIssue issueForErrno(files::Errno error);
// The same for an error of a higher-level call (creating the destination, measuring free space): only
// permission and space are told apart.
FileTransferIssue issueForError(files::Errno error);

class IncomingFileTransfer {
 public:
  // How a finished item is moved into the destination: exclusive, EEXIST when the name is taken.
  using ExclusiveRename = std::function<Expected<void, files::Errno>(
      const files::Folder& from, std::string_view name, const files::Folder& to, std::string_view newName)>;

  struct Parts {
    FileOffer offer;
    files::Folder destination;
    files::Folder staging;
    std::string stagingName;
    std::filesystem::path stagingPath;
    std::shared_ptr<PartialFileLedger> ledger;
    std::function<void()> beforeWrite;
    ExclusiveRename rename;
  };
  explicit IncomingFileTransfer(Parts parts);
  // An open file is closed; the staging folder stays for the next sweep.
  ~IncomingFileTransfer() = default;
  IncomingFileTransfer(const IncomingFileTransfer&) = delete;
  IncomingFileTransfer& operator=(const IncomingFileTransfer&) = delete;

  // Ends the previous file and starts the new item.
  Expected<void, FileTransferIssue> entry(const FileEntry& entry);
  // Appends the payload to the open file, exactly at its end.
  Expected<void, FileTransferIssue> chunk(const FileChunk& chunk) { return this->chunk(chunk, chunk.payload); }
  // `header`'s own payload is not used.
  Expected<void, FileTransferIssue> chunk(const FileChunk& header, std::span<const std::uint8_t> payload);
  // Ends the last file, makes the links, moves the top-level items into place and removes the staging
  // folder; the final top-level names in order of first appearance.
  Expected<std::vector<std::string>, FileTransferIssue> finish();
  // Removes the staging folder with everything in it; nothing after finish() or a first cancel().
  void cancel();

  const std::filesystem::path& stagingPath() const { return parts_.stagingPath; }

 private:
  struct OpenFile {
    files::Descriptor descriptor;
    std::uint32_t index = 0;
    std::uint64_t size = 0;
    std::optional<double> modified;
    bool executable = false;
    std::uint64_t written = 0;
  };
  struct PendingLink {
    std::string relative;
    std::string topLevel;
    std::string target;
  };

  Expected<void, FileTransferIssue> closeOpenFile();
  Expected<std::string, FileTransferIssue> moveIntoPlace(const std::string& name);
  void removeStaging();

  Parts parts_;
  std::optional<OpenFile> open_;
  std::int64_t items_ = 0;
  std::uint64_t declaredBytes_ = 0;
  std::vector<std::string> topLevel_;
  std::vector<PendingLink> links_;
  TransferLinks linkRules_;
  bool ended_ = false;
};

}  // namespace jx
