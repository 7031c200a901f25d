#pragma once
// The admission of one incoming offer into one destination folder: the limits, the destination, a
// hidden staging folder made exclusively inside it, the free space the transfer needs, and the ledger
// entry that lets a later start delete what a killed run left behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/Expected.h"
#include "platform/files/Folder.h"
#include "transfer/FileMessage.h"
#include "transfer/IncomingFileTransfer.h"
#include "transfer/PartialFileLedger.h"

namespace jx {

class IncomingFileStore {
 public:
  // The free bytes of the volume that holds the (opened) staging folder.
  using FreeSpace = std::function<Expected<std::uint64_t, FileTransferIssue>(const files::Folder& staging)>;

  struct Options {
    // A missing destination fails (a folder the user chose) instead of being created (Downloads).
    bool destinationMustExist = false;
    // None: the volume's space available to this process.
    FreeSpace freeSpace;
    // Called before every chunk write (tests).
    std::function<void()> beforeWrite;
    // None: renameat2 with RENAME_NOREPLACE (tests stand in a file system without it).
    IncomingFileTransfer::ExclusiveRename rename;
  };

  IncomingFileStore(std::filesystem::path destination, std::shared_ptr<PartialFileLedger> ledger, Options options);

  const std::filesystem::path& destination() const { return destination_; }
  bool destinationMustExist() const { return options_.destinationMustExist; }

  // After the offer was accepted and before "accept" is sent.
  Expected<std::unique_ptr<IncomingFileTransfer>, FileTransferIssue> begin(const FileOffer& offer) const;

  static Expected<std::uint64_t, FileTransferIssue> volumeFreeSpace(const files::Folder& folder);
  // ".Vellumar-partial-" and the transfer's id.
  static std::string stagingName(const Uuid& transfer);

 private:
  const std::filesystem::path destination_;
  const std::shared_ptr<PartialFileLedger> ledger_;
  const Options options_;
};

}  // namespace jx
