/*
 * Exercises the start of an incoming transfer on a real temporary folder: limits, creation of the
 * destination, free space, and the hidden staging folder that holds partial files. Beginning an
 * offer yields a transfer whose staging path is recorded in a ledger, and cancelling removes both
 * the folder and the record. The ledger lives in settings, so a later sweep can find and delete
 * leftovers by path. The last test covers the separate mapping from system error numbers to the
 * issues reported for a transfer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/TestSupport.h"
#include "transfer/IncomingFileStore.h"
#include "transfer/PartialFileLedger.h"
#include "transfer/TransferTestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

// A fixed ID makes the staging folder's name predictable, so tests can write it out or create it
// beforehand.
const Uuid kStoredTransfer = *Uuid::parse("11111111-2222-3333-4444-555555555555");

// Member order matters: the downloads path is derived from home and the ledger is built on
// defaults, so both must be initialised first. The Downloads folder isn't created here, which lets
// a test see whether the store made it.
class IncomingFileStoreTest : public ::testing::Test {
 protected:
  IncomingFileStore store(const fs::path& destination, std::uint64_t freeBytes, bool mustExist = false) {
    IncomingFileStore::Options options;
    options.destinationMustExist = mustExist;
    // The measurement is replaced by a fixed number captured by value, so the outcome doesn't
    // depend on the disk of the test machine.
    options.freeSpace = [freeBytes](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> {
      return freeBytes;
    };
    return IncomingFileStore(destination, ledger, std::move(options));
  }
  FileOffer offer(std::int64_t items, std::uint64_t bytes) {
    return FileOffer{kStoredTransfer, {"a"}, items, 1, bytes};
  }

  test::TempFolder home;
  fs::path downloads = home.path() / "Downloads";
  SettingsStore defaults;
  std::shared_ptr<PartialFileLedger> ledger = std::make_shared<PartialFileLedger>(defaults, "fileTransferPartials");
};

TEST_F(IncomingFileStoreTest, LimitsAreCheckedBeforeAnythingIsMade) {
  constexpr std::uint64_t huge = UINT64_MAX;
  constexpr std::uint64_t twoTiB = 2199023255552ull;
  struct Case {
    std::int64_t items;
    std::uint64_t bytes;
    bool admitted;
  };
  // The limits are inclusive: 100000 items and exactly 2 TiB pass together, while one item or one
  // byte more is refused. The refused cases must run first, since the admitted one creates
  // Downloads and cancelling leaves it there, which would break the check that nothing was
  // touched.
  for (auto [items, bytes, admitted] :
       {Case{100001, 0, false}, Case{1, twoTiB + 1, false}, Case{100000, twoTiB, true}}) {
    SCOPED_TRACE(std::to_string(items) + " items, " + std::to_string(bytes) + " bytes");
    auto begun = store(downloads, huge).begin(offer(items, bytes));
    EXPECT_EQ(begun.has_value(), admitted);
    if (admitted) {
      (*begun)->cancel();
    } else {
      EXPECT_EQ(begun.error(), FileTransferIssue::tooLarge);
      EXPECT_FALSE(fs::exists(downloads)) << "nothing touched";
    }
  }
  EXPECT_TRUE(ledger->paths().empty());
}

TEST_F(IncomingFileStoreTest, DestinationIsCreatedOnlyWhenItMayBe) {
  const fs::path chosen = home.path() / "USB" / "Inbox";
  // With mustExist set, a missing folder such as an unplugged drive is an error. Creating it would
  // put the files in the wrong place, so not even the parent "USB" may appear.
  auto refused = store(chosen, UINT64_MAX, true).begin(offer(1, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileTransferIssue::noAccess);
  EXPECT_TRUE(test::listTree(home.path()).empty());

  const fs::path nested = home.path() / "a" / "b" / "Downloads";
  // Missing parents are created here. The staging folder sits inside the destination, and its path
  // is in the ledger as soon as begin returns.
  auto begun = store(nested, UINT64_MAX).begin(offer(1, 1));
  ASSERT_TRUE(begun);
  EXPECT_TRUE(fs::is_directory(nested / ".Vellumar-partial-11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(ledger->paths(), std::vector<std::string>{(*begun)->stagingPath().string()});
  (*begun)->cancel();
  // Cancelling takes away the staging folder and its record but leaves the destination folders it
  // had to create.
  EXPECT_EQ(test::listTree(home.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/Downloads/"}));
  EXPECT_TRUE(ledger->paths().empty());
}

TEST_F(IncomingFileStoreTest, NeedsTheTotalPlusTheMarginOfFreeSpace) {
  // 256 MiB are kept free on top of the offer. For 1000 bytes, exactly 1000 + 268435456 is enough
  // and one byte less is not.
  constexpr std::uint64_t margin = 268435456;
  auto exact = store(downloads, 1000 + margin).begin(offer(1, 1000));
  ASSERT_TRUE(exact);
  (*exact)->cancel();

  auto short1 = store(downloads, 1000 + margin - 1).begin(offer(1, 1000));
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error(), FileTransferIssue::noSpace);
  // Downloads already exists from the first begin, so it must be empty, not absent.
  EXPECT_TRUE(fs::is_empty(downloads)) << "no staging folder stays behind";
  EXPECT_TRUE(ledger->paths().empty());

  // 100,000 folders take room with no bytes of their own: a block each is counted.
  const FileOffer folders{kStoredTransfer, {"a"}, 100'000, 0, 0};
  // The needed space is 100000 times the size counted per entry, plus the margin; one byte below
  // that is refused although the offer declares zero bytes.
  const std::uint64_t blocks = 100'000ull * FileTransferLimits::bytesPerEntry;
  auto roomForFolders = store(downloads, blocks + margin).begin(folders);
  ASSERT_TRUE(roomForFolders);
  (*roomForFolders)->cancel();
  auto noRoomForFolders = store(downloads, blocks + margin - 1).begin(folders);
  ASSERT_FALSE(noRoomForFolders);
  EXPECT_EQ(noRoomForFolders.error(), FileTransferIssue::noSpace);

  auto empty = store(downloads, margin - 1).begin(offer(1, 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), FileTransferIssue::noSpace) << "an empty offer still needs the margin";

  IncomingFileStore::Options failing;
  // A failed measurement ends begin with the same issue that the measurement returned, and it too
  // leaves no staging folder behind.
  failing.freeSpace = [](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> {
    return Unexpected(FileTransferIssue::noAccess);
  };
  auto unmeasured = IncomingFileStore(downloads, ledger, failing).begin(offer(1, 0));
  ASSERT_FALSE(unmeasured);
  EXPECT_EQ(unmeasured.error(), FileTransferIssue::noAccess);
  EXPECT_TRUE(fs::is_empty(downloads));

  // The real measurement of this volume passes a small offer.
  auto real = IncomingFileStore(downloads, ledger, {}).begin(offer(1, 1));
  ASSERT_TRUE(real) << "the test machine needs 256 MiB free in " << fs::temp_directory_path();
  (*real)->cancel();
}

TEST_F(IncomingFileStoreTest, AnExistingStagingFolderIsLeftAlone) {
  const fs::path staging = downloads / ".Vellumar-partial-11111111-2222-3333-4444-555555555555";
  fs::create_directories(staging);
  // A folder of the same name may hold data of something else. The begin must fail and not reuse
  // or empty it, so the foreign file is still there afterwards.
  std::ofstream(staging / "theirs") << "x";
  auto begun = store(downloads, UINT64_MAX).begin(offer(1, 1));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), FileTransferIssue::other);
  EXPECT_TRUE(fs::exists(staging / "theirs"));
}

TEST_F(IncomingFileStoreTest, LedgerAddsRemovesAndSweeps) {
  // Adding a path twice counts once: after a single remove just B is left.
  ledger->add("/x/.Vellumar-partial-A");
  ledger->add("/x/.Vellumar-partial-A");
  ledger->add("/x/.Vellumar-partial-B");
  ledger->remove("/x/.Vellumar-partial-A");
  EXPECT_EQ(ledger->paths(), std::vector<std::string>{"/x/.Vellumar-partial-B"});
  ledger->remove("/x/.Vellumar-partial-B");
  // Removing the last entry leaves an empty array in settings, whereas the sweep further down
  // deletes the key itself.
  EXPECT_EQ(defaults.value("fileTransferPartials"), json::Json::array()) << "an empty list is written";

  // A sweep deletes only staging folders, and never follows a link out of one.
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "precious") << "mine";
  const fs::path staging = downloads / ".Vellumar-partial-C";
  fs::create_directories(staging / "Top" / "deep");
  std::ofstream(staging / "Top" / "deep" / "half") << "partial";
  // The two links, at different depths, point at an outside folder with content. Deleting must
  // remove the link itself; following it would destroy the file "precious".
  fs::create_directory_symlink(outside, staging / "Top" / "out");
  fs::create_directory_symlink(outside / "keep", staging / "Top" / "deep" / "in");
  const fs::path notStaging = downloads / "Photos";
  fs::create_directories(notStaging);
  // The ledger now lists a staging folder, a folder without the prefix and a path that doesn't
  // exist. The sweep has to get past the latter two and still clear the whole list.
  ledger->add(staging);
  ledger->add(notStaging);
  ledger->add(downloads / ".Vellumar-partial-gone");
  const auto outsideBefore = test::listTree(outside);

  ledger->sweep();
  // symlink_status looks at the path itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_TRUE(fs::is_directory(notStaging)) << "a path without the prefix stays on disk";
  EXPECT_EQ(test::listTree(outside), outsideBefore);
  EXPECT_EQ(test::readFile(outside / "keep" / "precious"), "mine");
  EXPECT_FALSE(defaults.value("fileTransferPartials"));

  ledger->sweep();
  EXPECT_FALSE(defaults.value("fileTransferPartials")) << "a sweep without a list leaves the key absent";
  // A stored value of the wrong shape reads as an empty list and doesn't raise an error.
  defaults.set("fileTransferPartials", json::Json{{"not", "a list"}});
  EXPECT_TRUE(ledger->paths().empty());
}

TEST(IssueMapping, ErrnoNamesMapToIssues) {
  // Two functions map the same number. They differ for errors about the path: ENOENT gives badPath
  // through issueForErrno but other through issueForError. Permission and space errors map alike
  // in both.
  struct Case {
    int error;
    FileTransferIssue byErrno, byError;
  };
  using I = FileTransferIssue;
  const Case cases[] = {
      {ENOENT, I::badPath, I::other},    {EEXIST, I::badPath, I::other},     {ENOTDIR, I::badPath, I::other},
      {EISDIR, I::badPath, I::other},    {ELOOP, I::badPath, I::other},      {ENAMETOOLONG, I::badPath, I::other},
      {EPERM, I::noAccess, I::noAccess}, {EACCES, I::noAccess, I::noAccess}, {ENOSPC, I::noSpace, I::noSpace},
      {EDQUOT, I::noSpace, I::noSpace},  {EIO, I::other, I::other},          {EXDEV, I::other, I::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(issueForErrno(c.error), c.byErrno);
    EXPECT_EQ(issueForError(c.error), c.byError);
  }
}

}  // namespace
}  // namespace jx
