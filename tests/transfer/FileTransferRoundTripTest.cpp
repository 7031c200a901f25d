/*
 * Runs two complete sessions against each other in one process and sends a folder tree across and
 * back. Each end has its own transport, ledger and download folder, and the two transports are
 * joined crosswise so that what one end sends reaches the other's session. An end accepts every
 * offer and collects statuses under a mutex, which the test polls until the given transfer is
 * over. The trees are then compared on disk with diff.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"
#include "transfer/FileSession.h"
#include "transfer/PartialFileLedger.h"
#include "transfer/TransferTestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

// A tree with what a transfer must carry: an empty file, sizes at the chunk boundary, the executable
// bit, nested folders and a link inside the tree.
void makeTree(const fs::path& root) {
  // The shifted term changes every 128 bytes, so the content does not simply repeat with the low
  // byte of the index.
  const auto write = [](const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131) ^ (i >> 7)));
  };
  write(root / "empty", 0);
  write(root / "exact.bin", 65536);
  write(root / "one-more.bin", 65537);
  write(root / "tools" / "run.sh", 300);
  fs::permissions(root / "tools" / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  write(root / "a" / "b" / "c" / "deep.txt", 1234);
  // No file lies below this folder, so it arrives only if folders are sent as items of their own.
  fs::create_directories(root / "a" / "empty-folder");
  // The target is relative to the folder holding the link, so it resolves to exact.bin in the root
  // and still does after the tree is copied elsewhere.
  fs::create_symlink("../exact.bin", root / "tools" / "link-to-exact");
  // Gives 3145745 bytes, which is 48 full chunks of 65536 and one of 17, so sending it takes
  // several rounds of acknowledgement.
  write(root / "big.bin", 3 * 1024 * 1024 + 17);
}

// Members are built in declaration order, so defaults exists before the ledger that is constructed
// from it, even though the initializer list does not mention it.
struct End {
  End(test::TestEnvironment& env, const fs::path& downloads)
      : transport(std::make_shared<test::RecordingLinkTransport>()),
        session(FileSession::make(env.env(), transport)),
        ledger(std::make_shared<PartialFileLedger>(defaults, "fileTransferPartials")) {
    session->setOnStatus([this](const FileTransferStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
    // The downloads path is captured by copy because the callback outlives the constructor's
    // reference. Each offer gets a new store, but all stores of one end share its ledger.
    session->setDecideIncoming([this, downloads](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
      // The machine's disk is shared: the free-space check is not what this test is about.
      IncomingFileStore::Options options;
      options.freeSpace = [](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> { return 1ull << 50; };
      decide(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, options)));
    });
  }
  // Gives the first closing status for this id, or nothing while the transfer runs. The id matters
  // because an end's list mixes transfers it sent with those it received.
  std::optional<FileTransferStatus> final(const Uuid& id) {
    std::lock_guard lock(mutex);
    for (const auto& status : statuses)
      if (status.id == id && status.isOver()) return status;
    return std::nullopt;
  }

  std::shared_ptr<test::RecordingLinkTransport> transport;
  std::shared_ptr<FileSession> session;
  SettingsStore defaults;
  std::shared_ptr<PartialFileLedger> ledger;
  std::mutex mutex;
  std::vector<FileTransferStatus> statuses;
};

// Throws on a timeout because gtest's FAIL cannot be used in a function that returns a value. How
// the transfer ended is left for the caller to check.
FileTransferStatus waitForEnd(End& end, const Uuid& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = end.final(id)) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("the transfer did not end in 30 s");
}

TEST(FileTransferRoundTrip, ATreeTravelsBothWaysUnchanged) {
  test::TestEnvironment env;
  test::TempFolder home;
  const fs::path source = home.path() / "source" / "Project";
  makeTree(source);
  fs::create_symlink("/etc/passwd", source / "absolute-link");  // left out and counted
  End mac(env, home.path() / "mac-downloads"), other(env, home.path() / "other-downloads");
  // Both directions are needed before anything is sent, since the receiver's answers travel back
  // over its own transport.
  test::join(*mac.transport, other.session);
  test::join(*other.transport, mac.session);

  const Uuid there = mac.session->sendFiles({source});
  // The two ends finish separately, so each is awaited before the disk is examined.
  const auto sent = waitForEnd(mac, there);
  const auto received = waitForEnd(other, there);
  EXPECT_EQ(sent.phase, FileTransferPhase::finished({"Project"}, 1));
  EXPECT_EQ(received.phase, FileTransferPhase::finished({"Project"}, 1));
  EXPECT_EQ(received.doneBytes, sent.totalBytes);
  // The link did not travel, so leaving it in the source would make diff report a difference.
  fs::remove(source / "absolute-link");
  const fs::path arrived = home.path() / "other-downloads" / "Project";
  // Links are compared as links rather than followed, and exit code 0 means no differences. File
  // modes are not part of diff's comparison, hence the permission checks below.
  auto diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                               test::shellQuote(arrived.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_EQ(fs::status(arrived / "tools" / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(arrived / "exact.bin").permissions() & fs::perms::all, fs::perms(0644));

  // And back again: it clashes with the original's name at the other end and is numbered.
  const Uuid back = other.session->sendFiles({arrived});
  EXPECT_EQ(waitForEnd(other, back).phase, FileTransferPhase::finished({"Project"}, 0));
  EXPECT_EQ(waitForEnd(mac, back).phase, FileTransferPhase::finished({"Project"}, 0));
  // The original lives under source, not in this download folder, so the returned tree is looked
  // for under its plain name.
  const fs::path returned = home.path() / "mac-downloads" / "Project";
  diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                          test::shellQuote(returned.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  // After both transfers neither ledger may still list a partial file.
  EXPECT_TRUE(mac.ledger->paths().empty());
  EXPECT_TRUE(other.ledger->paths().empty());
}

}  // namespace
}  // namespace jx
