/*
 * Admits an offer in steps that go from cheap to costly: limits, destination, staging folder, free
 * space, ledger. Once the staging folder exists, each refusal removes it again before returning.
 * Success hands the open folders and the staging path to a new transfer object, which does the
 * writing from then on.
 */
#include "transfer/IncomingFileStore.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace jx {

namespace {

// Private while it fills: only the finished items, moved out, take their own modes.
constexpr mode_t kStagingMode = 0700;

}  // namespace

IncomingFileStore::IncomingFileStore(std::filesystem::path destination, std::shared_ptr<PartialFileLedger> ledger,
                                     Options options)
    : destination_(std::move(destination)), ledger_(std::move(ledger)), options_(std::move(options)) {}

std::string IncomingFileStore::stagingName(const Uuid& transfer) {
  return std::string(kStagingPrefix) + transfer.string();
}

Expected<std::uint64_t, FileTransferIssue> IncomingFileStore::volumeFreeSpace(const files::Folder& folder) {
  auto bytes = folder.freeBytes();
  if (!bytes) return Unexpected(issueForError(bytes.error()));
  return *bytes;
}

Expected<std::unique_ptr<IncomingFileTransfer>, FileTransferIssue> IncomingFileStore::begin(
    const FileOffer& offer) const {
  if (offer.itemCount > FileTransferLimits::maxItems || offer.totalBytes > FileTransferLimits::maxTotalBytes)
    return Unexpected(FileTransferIssue::tooLarge);
  std::error_code error;
  // The overload with an error code doesn't throw; a destination that can't be examined counts as
  // missing and is refused too.
  if (options_.destinationMustExist && !std::filesystem::exists(destination_, error))
    return Unexpected(FileTransferIssue::noAccess);

  std::filesystem::create_directories(destination_, error);
  if (error) return Unexpected(issueForError(error.value()));
  auto destination = files::Folder::open(destination_);
  if (!destination) return Unexpected(issueForError(destination.error()));

  const std::string name = stagingName(offer.transfer);
  // From here on an early return has to remove the folder. A failure of this call itself must not,
  // as the name may belong to something that was already there.
  if (auto made = destination->makeFolder(name, kStagingMode); !made) return Unexpected(issueForError(made.error()));
  auto staging = destination->openFolder(name);
  if (!staging) {
    (void)destination->removeTree(name);
    return Unexpected(issueForError(staging.error()));
  }

  auto free = options_.freeSpace ? options_.freeSpace(*staging) : volumeFreeSpace(*staging);
  // Folders and links take room too: a block each. Neither sum can wrap: the total is at most 2 TiB here and
  // the items at most maxItems.
  const auto otherItems = static_cast<std::uint64_t>(std::max<std::int64_t>(0, offer.itemCount - offer.fileCount));
  // An offer of 10 items with 7 files reserves three blocks on top of its bytes and the margin.
  const std::uint64_t needed =
      offer.totalBytes + otherItems * FileTransferLimits::bytesPerEntry + FileTransferLimits::freeSpaceMargin;
  // A failed query refuses the offer as well, with the query's own issue instead of noSpace.
  if (!free || *free < needed) {
    (void)destination->removeTree(name);
    return Unexpected(free ? FileTransferIssue::noSpace : free.error());
  }

  const std::filesystem::path stagingPath = destination_ / name;
  // Recorded only after all checks passed, so a refused offer leaves no entry behind.
  if (ledger_) ledger_->add(stagingPath);
  return std::make_unique<IncomingFileTransfer>(IncomingFileTransfer::Parts{
      offer, std::move(*destination), std::move(*staging), name, stagingPath, ledger_, options_.beforeWrite,
      options_.rename});
}

}  // namespace jx
