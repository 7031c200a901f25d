/*
 * Drives the receiving end of a file session with messages from a scripted peer and checks what
 * comes back over the link, what status is reported and what is left on disk. An offer has to be
 * accepted before entries and chunks count; these share one run of sequence numbers, and done
 * closes the transfer. Work happens on the session's strand, so a test sends, drains the strand
 * with settle and then looks. Data is held in a staging folder recorded in a ledger until it takes
 * its final name, and the tests follow that through success, failure, closing and a killed
 * process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/TestSupport.h"
#include "transfer/FileSession.h"
#include "transfer/IncomingFileStore.h"
#include "transfer/PartialFileLedger.h"
#include "transfer/TransferTestSupport.h"

// Handed to posix_spawn so that the child sees the variable set just before it is started.
extern char** environ;

namespace jx {
namespace {

namespace fs = std::filesystem;
using M = FileMessage;
using Kind = FileEntry::Kind;

std::vector<std::uint8_t> bytesOf(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // The term i * 7 repeats after 256 bytes, so i >> 9 is added to shift the pattern at each 512.
  // With seed 1, byte 0 is 1 and byte 65536 is 129, so a block written at the wrong offset shows
  // up in the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return bytes;
}

// The sending end, written by hand: each step is one message the way a peer would put it on the link.
struct ScriptedPeer {
  std::shared_ptr<FileSession> session;
  Uuid id;
  // The number last used, so the first entry goes out as 1. Entries and chunks draw from this same
  // counter.
  std::uint64_t seq = 0;

  // Waits for the answer, as a peer does: the decision comes back to the session's strand later.
  void offer(std::vector<std::string> names, std::int64_t items, std::int64_t files, std::uint64_t total) {
    text(M::Offer{{id, std::move(names), items, files, total}});
    // The second drain lets the decision take effect. Without it an entry sent straight after
    // could arrive before the acceptance, where it is ignored without an answer.
    test::drain(session->executor());
    test::drain(session->executor());
  }
  void entry(const std::string& path, Kind kind, std::uint64_t size = 0, std::optional<double> modified = {},
             bool executable = false, std::optional<std::string> target = {}) {
    // The sequence number is raised before use and the index after it, so index already points
    // past this entry when its chunks are sent.
    text(M::Entry{{id, ++seq, index++, path, kind, size, modified, executable, std::move(target)}});
  }
  void folder(const std::string& path) { entry(path, Kind::folder); }
  void link(const std::string& path, const std::string& target) { entry(path, Kind::symlink, 0, {}, false, target); }
  void file(const std::string& path, const std::vector<std::uint8_t>& content, bool executable = false,
            std::optional<double> modified = 1700000000.75) {
    // The entry announces the size and the chunks follow in order, the last one carrying what
    // remains. Empty content sends no chunk at all, so the entry alone has to complete the file.
    entry(path, Kind::file, content.size(), modified, executable);
    for (std::size_t offset = 0; offset < content.size(); offset += FileTransferLimits::chunkSize) {
      const std::size_t n = std::min(FileTransferLimits::chunkSize, content.size() - offset);
      chunk(offset, std::vector<std::uint8_t>(content.begin() + offset, content.begin() + offset + n));
    }
  }
  // A chunk for the file entered last.
  void chunk(std::uint64_t offset, std::vector<std::uint8_t> payload, std::optional<std::uint64_t> atSeq = {}) {
    // The argument of value_or is evaluated in either case, so seq advances even when atSeq puts
    // another number on the wire.
    FileChunk frame{id, atSeq.value_or(++seq), index - 1, offset, std::move(payload)};
    session->receiveBinary(frame.encode());
  }
  void done(std::int64_t skipped = 0) { text(M::Done{id, skipped}); }
  // Goes through the real encoding, so the session parses text just as it would from a link. The
  // message must be one that can be encoded.
  void text(const FileMessage& message) { session->receiveText(*message.encode()); }

  std::uint32_t index = 0;
};

class FileSessionReceivingTest : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration before this body runs, so the paths,
  // ledger, transport and timing are ready when the session is made.
  FileSessionReceivingTest() {
    fs::create_directories(downloads);
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "do not touch";
    session = FileSession::make(env.env(), transport, timing);
    session->setOnStatus([this](const FileTransferStatus& status) {
      // Reports may come from the thread that runs the strand while the test reads the list, hence
      // the lock here and the copy made in reported.
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
    session->setDecideIncoming([this](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
      // The options are read when an offer arrives, not when the fixture is built, so a test can
      // still replace a hook in storeOptions before it offers. Each accepted transfer gets a store
      // of its own.
      decide(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, storeOptions)));
    });
    peer.session = session;
    peer.id = Uuid::random(env.env().random);
  }

  void settle() { test::drain(session->executor()); }
  std::vector<FileTransferStatus> reported() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::optional<FileTransferPhase> lastPhase() {
    auto all = reported();
    if (all.empty()) return std::nullopt;
    return all.back().phase;
  }

  // Order matters from here down: home comes before the paths inside it, and defaults before the
  // ledger built on it.
  test::TestEnvironment env;
  test::TempFolder home;
  fs::path downloads = home.path() / "Downloads";
  fs::path outside = home.path() / "outside";
  SettingsStore defaults;
  std::shared_ptr<PartialFileLedger> ledger = std::make_shared<PartialFileLedger>(defaults, "fileTransferPartials");
  // Pretends that the disk is nearly endless, so results do not depend on the machine.
  IncomingFileStore::Options storeOptions{
      .freeSpace = [](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> { return UINT64_MAX; }};
  FileSession::Timing timing;
  std::shared_ptr<test::RecordingLinkTransport> transport = std::make_shared<test::RecordingLinkTransport>();
  std::shared_ptr<FileSession> session;
  ScriptedPeer peer;
  std::mutex mutex;
  std::vector<FileTransferStatus> statuses;
};

TEST_F(FileSessionReceivingTest, ATreeArrivesWithItsModesTimesAndLinks) {
  const auto script = bytesOf(70000, 1), notes = bytesOf(65536, 2), tiny = bytesOf(3, 3);
  // Eight items are the two folders, four files and two links that follow; the empty file counts
  // among the four.
  peer.offer({"Top"}, 8, 4, script.size() + notes.size() + tiny.size());
  peer.folder("Top");
  peer.file("Top/run.sh", script, true, 1700000000.75);
  peer.file("Top/empty", {}, false, 1600000000.0);
  peer.folder("Top/sub");
  peer.file("Top/sub/notes.txt", notes, false, 1650000000.5);
  peer.link("Top/sub/to-notes", "notes.txt");
  peer.link("Top/up", "sub/../sub/notes.txt");
  peer.file("Top/sub/e\u0301.txt", tiny);
  peer.done(2);
  settle();

  const auto acks = transport->messagesOf<M::Ack>();
  ASSERT_EQ(acks.size(), peer.seq) << "one ack per entry and chunk";
  // The answers have to come in the order sent, numbered from 1 without a gap.
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].ack.seq, i + 1);
    EXPECT_GE(acks[i].ack.held, 0);
  }
  EXPECT_EQ(acks.front().ack.held, 0) << "an entry's ack holds nothing";
  ASSERT_EQ(transport->messagesOf<M::Accept>().size(), 1u);
  EXPECT_EQ(transport->messagesOf<M::Accept>()[0].window, 16);
  const auto complete = transport->messagesOf<M::Complete>();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].names, std::vector<std::string>{"Top"});
  EXPECT_EQ(lastPhase(), FileTransferPhase::finished({"Top"}, 2));
  // Finishing with these equal shows that the announced total was reached exactly; the empty file
  // and the links add nothing to it.
  EXPECT_EQ(reported().back().doneBytes, reported().back().totalBytes);

  const fs::path top = downloads / "Top";
  EXPECT_EQ(test::readFile(top / "run.sh"), std::string(script.begin(), script.end()));
  EXPECT_EQ(test::readFile(top / "sub" / "notes.txt"), std::string(notes.begin(), notes.end()));
  EXPECT_TRUE(fs::exists(top / "sub" / "\u00e9.txt")) << "names arrive in NFC";
  struct stat st;
  ASSERT_EQ(::stat((top / "run.sh").c_str(), &st), 0);
  // The mask drops the file type and keeps the set-id and sticky bits, so a stray one of those
  // would fail too. The executable flag selects 0755, its absence 0644.
  EXPECT_EQ(st.st_mode & 07777, 0755);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0) << "whole seconds only";
  ASSERT_EQ(::stat((top / "empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(fs::read_symlink(top / "sub" / "to-notes"), "notes.txt");
  // Opening Top/up follows the link through sub and back, so this reads the notes file and shows
  // that the link works once it is in its final place.
  EXPECT_EQ(test::readFile(top / "up"), std::string(notes.begin(), notes.end()));
  // Top itself and the seven things below it.
  EXPECT_EQ(test::listTree(downloads).size(), 8u) << "nothing else, no staging folder";
  EXPECT_TRUE(ledger->paths().empty());

  // The same again clashes with what arrived: it is numbered, nothing is replaced.
  peer.id = Uuid::random(env.env().random);
  // A new transfer counts from the start again; carrying on from the old numbers would break the
  // sequence.
  peer.seq = 0;
  peer.index = 0;
  peer.offer({"Top"}, 2, 1, 3);
  peer.folder("Top");
  peer.file("Top/x", tiny);
  peer.done();
  settle();
  EXPECT_EQ(lastPhase(), FileTransferPhase::finished({"Top 2"}, 0));
  EXPECT_TRUE(fs::exists(downloads / "Top 2" / "x"));
  EXPECT_FALSE(fs::exists(top / "x"));
}

TEST_F(FileSessionReceivingTest, HostileTransfersEndWithTheirIssueAndLeaveNothing) {
  // The steps run on the shared peer after an accepted offer, and the issue is expected both in
  // the cancel and in the final phase.
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> steps;
    FileTransferIssue issue;
  };
  const auto ten = bytesOf(10, 9);
  const Case cases[] = {
      {"traversal", [](ScriptedPeer& p) { p.folder("../outside/evil"); }, FileTransferIssue::badPath},
      {"absolute path", [](ScriptedPeer& p) { p.folder("/tmp/evil"); }, FileTransferIssue::badPath},
      {"dot component", [](ScriptedPeer& p) { p.folder("Top/./x"); }, FileTransferIssue::badPath},
      {"link chain below a link",
       [](ScriptedPeer& p) {
         for (auto f : {"Top", "Top/a", "Top/a/b"}) p.folder(f);
         p.link("Top/a/b/c", "../..");
         p.link("Top/a/b/c/x", "../../..");
         p.done();
       },
       FileTransferIssue::badPath},
      {"link chain in the other order",
       [](ScriptedPeer& p) {
         for (auto f : {"Top", "Top/a", "Top/a/b"}) p.folder(f);
         // The reverse of the case above: x is sent before its parent c, so nothing yet marks c as
         // a link when x is read. The outcome must not depend on the order.
         p.link("Top/a/b/c/x", "../../..");
         p.link("Top/a/b/c", "../..");
         p.done();
       },
       FileTransferIssue::badPath},
      {"target through a link",
       [](ScriptedPeer& p) {
         p.folder("Top");
         p.folder("Top/a");
         // Top/a/l2 leads to Top, so following p through it and up twice ends outside the
         // transfer, although "l2/../.." looks as if it stopped at Top.
         p.link("Top/a/l2", "..");
         p.link("Top/a/p", "l2/../..");
         p.done();
       },
       FileTransferIssue::badPath},
      {"target through a later link",
       [](ScriptedPeer& p) {
         p.folder("Top");
         p.folder("Top/a");
         p.link("Top/a/p", "l2/../..");
         p.link("Top/a/l2", "..");
         p.done();
       },
       FileTransferIssue::badPath},
      {"file through a link name",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         // The target itself is fine and stays inside Top. The fault lies in the next entry, which
         // uses the link as if it were a folder.
         p.link("Top/l", "sub");
         p.file("Top/l/evil", ten);
       },
       FileTransferIssue::badPath},
      {"file below a missing folder", [&](ScriptedPeer& p) { p.file("Top/nothere/x", ten); },
       FileTransferIssue::badPath},
      {"absolute link target",
       [](ScriptedPeer& p) {
         p.folder("Top");
         p.link("Top/l", "/etc");
       },
       FileTransferIssue::badPath},
      {"link at the top level", [](ScriptedPeer& p) { p.link("l", "x"); }, FileTransferIssue::badPath},
      {"link without a target",
       [](ScriptedPeer& p) {
         p.folder("Top");
         // Calls entry directly because the link helper insists on a target.
         p.entry("Top/l", Kind::symlink);
       },
       FileTransferIssue::badPath},
      {"the same file twice",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         p.file("Top/x", ten);
         // Repeating a path inside one transfer is an error. It is not numbered the way a
         // top-level name is when it clashes with something already in the destination.
         p.file("Top/x", ten);
       },
       FileTransferIssue::badPath},
      {"a folder where a file is",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         p.file("Top/x", ten);
         p.folder("Top/x");
       },
       FileTransferIssue::badPath},
      {"chunk overrun",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         p.entry("Top/x", Kind::file, 10);
         // Eleven bytes for a file announced with ten.
         p.chunk(0, bytesOf(11, 1));
       },
       FileTransferIssue::fileChanged},
      {"chunk with a gap",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         p.entry("Top/x", Kind::file, 10);
         // The first chunk has to start at offset 0; taking this one would leave five bytes that
         // were not sent.
         p.chunk(5, bytesOf(5, 1));
       },
       FileTransferIssue::fileChanged},
      {"size mismatch",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         p.entry("Top/x", Kind::file, 10);
         // Half of the announced ten bytes, so the file is still open when done arrives.
         p.chunk(0, bytesOf(5, 1));
         p.done();
       },
       FileTransferIssue::fileChanged},
      {"chunk without a file",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         // The last entry is a folder, so the index in the chunk names something that takes no
         // content.
         p.chunk(0, bytesOf(5, 1));
       },
       FileTransferIssue::fileChanged},
      {"more bytes than offered",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         // Exceeds the 100 bytes of the offer. No chunk is sent, so the announced size alone has
         // to be enough to stop the transfer.
         p.entry("Top/big", Kind::file, 1'000'000);
       },
       FileTransferIssue::tooLarge},
      {"seq out of order",
       [&](ScriptedPeer& p) {
         p.folder("Top");
         p.entry("Top/x", Kind::file, 10);
         // The folder was 1 and the entry 2, so 3 is due and 7 breaks the order, while offset and
         // length are correct.
         p.chunk(0, bytesOf(10, 1), 7);
       },
       FileTransferIssue::other},
  };
  // Covers the whole home folder, so something written beside Downloads would be noticed as well.
  const auto before = test::listTree(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lets the counts below speak for one case. The session is the same throughout, so each case
    // also shows that the failure before it left the session able to take a new offer.
    transport->clear();
    peer.id = Uuid::random(env.env().random);
    peer.seq = 0;
    peer.index = 0;
    // Roomy on purpose: 20 items, 5 files and 100 bytes cover the steps of nearly all cases, so
    // they fail for the reason in their name and not for going over a count.
    peer.offer({"Top"}, 20, 5, 100);
    c.steps(peer);
    settle();
    const auto cancels = transport->messagesOf<M::Cancel>();
    // Exactly one, although several cases go on sending after the step that fails: what follows
    // for an ended transfer gets no second cancel.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].reason, c.issue);
    EXPECT_EQ(lastPhase(), FileTransferPhase::failed(c.issue));
    EXPECT_TRUE(transport->messagesOf<M::Complete>().empty());
    EXPECT_EQ(test::listTree(home.path()), before) << "nothing made anywhere, no staging folder left";
    EXPECT_TRUE(ledger->paths().empty());
  }
}

TEST_F(FileSessionReceivingTest, ANameTakenByALinkInTheDestinationIsNeverWrittenThrough) {
  // Top already exists as a link to a folder that has its own file called secret. Taking the link
  // for a usable folder would overwrite that file, and treating dangling as free because its
  // target is missing would create outside/missing. Both names have to be tested without following
  // the link.
  fs::create_directory_symlink(outside, downloads / "Top");
  fs::create_symlink(outside / "missing", downloads / "dangling");
  const auto outsideBefore = test::listTree(outside);
  peer.offer({"Top", "dangling"}, 3, 2, 6);
  peer.folder("Top");
  peer.file("Top/secret", bytesOf(3, 1));
  peer.file("dangling", bytesOf(3, 2));
  peer.done();
  settle();
  EXPECT_EQ(lastPhase(), FileTransferPhase::finished({"Top 2", "dangling 2"}, 0));
  EXPECT_EQ(test::listTree(outside), outsideBefore);
  EXPECT_EQ(test::readFile(outside / "secret"), "do not touch");
  EXPECT_TRUE(fs::exists(downloads / "Top 2" / "secret"));
  EXPECT_FALSE(fs::exists(outside / "missing")) << "a dangling link's name counts as taken";
}

TEST_F(FileSessionReceivingTest, WithoutExclusiveRenameFilesAreLinkedIntoPlace) {
  // Stands in for a file system that cannot rename without replacing. It fails on each call, so
  // the store has to find another way or give up.
  storeOptions.rename = [](const files::Folder&, std::string_view, const files::Folder&,
                           std::string_view) -> Expected<void, files::Errno> { return Unexpected(EINVAL); };
  std::ofstream(downloads / "a.txt") << "older";
  peer.offer({"a.txt", "Folder"}, 2, 1, 3);
  peer.file("a.txt", bytesOf(3, 1));
  peer.folder("Folder");
  peer.done();
  settle();
  // The file takes a free name by link-then-unlink; a folder has no such move and the transfer fails.
  EXPECT_EQ(lastPhase(), FileTransferPhase::failed(FileTransferIssue::other));
  EXPECT_EQ(test::readFile(downloads / "a.txt"), "older");
  // The file keeps its place although the transfer as a whole fails afterwards on the folder: what
  // has already been moved in is not taken back.
  EXPECT_EQ(test::readFile(downloads / "a 2.txt").size(), 3u);
  EXPECT_FALSE(fs::exists(downloads / "Folder"));
  EXPECT_EQ(test::listTree(downloads), (std::vector<std::string>{"a 2.txt 3 bytes", "a.txt 5 bytes"}));
}

TEST_F(FileSessionReceivingTest, OffersWhileBusyAndDecisionsOutOfTurn) {
  // Keeps the answer back, so the test can act while the question is still open and reply when it
  // is too late.
  FileSession::Decide pending;
  session->setDecideIncoming([&](const FileOffer&, FileSession::Waiting waiting, FileSession::Decide decide) {
    waiting();
    pending = decide;
  });
  peer.offer({"a"}, 1, 1, 1);
  settle();
  EXPECT_EQ(transport->messagesOf<M::Waiting>().size(), 1u);
  EXPECT_EQ(lastPhase(), FileTransferPhase::waitingForPermission());

  ScriptedPeer other{session, Uuid::random(env.env().random)};
  // One transfer at a time, and a pending question already counts: the second offer is refused
  // under its own id and the first goes on waiting.
  other.offer({"b"}, 1, 1, 1);
  peer.folder("a");  // not accepted yet: ignored, no ack, no cancel
  settle();
  ASSERT_EQ(transport->messagesOf<M::Reject>().size(), 1u);
  EXPECT_EQ(transport->messagesOf<M::Reject>()[0].transfer, other.id);
  EXPECT_EQ(transport->messagesOf<M::Reject>()[0].reason, FileTransferIssue::busy);
  EXPECT_TRUE(transport->messagesOf<M::Ack>().empty());
  EXPECT_TRUE(transport->messagesOf<M::Cancel>().empty());

  // The user cancels while asked; a late "allow" changes nothing.
  session->cancel(peer.id);
  settle();
  pending(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, storeOptions)));
  // Answering a second time must be as harmless as answering late.
  pending(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, storeOptions)));
  settle();
  EXPECT_EQ(transport->messagesOf<M::Cancel>().size(), 1u);
  EXPECT_EQ(transport->messagesOf<M::Cancel>()[0].reason, FileTransferIssue::cancelled);
  EXPECT_TRUE(transport->messagesOf<M::Accept>().empty());
  EXPECT_EQ(lastPhase(), FileTransferPhase::failed(FileTransferIssue::cancelled));
  EXPECT_TRUE(fs::is_empty(downloads));

  // A store that refuses the accepted offer is a refusal, not a cancel.
  session->setDecideIncoming([&](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
    IncomingFileStore::Options mustExist = storeOptions;
    // The folder "gone" is not created by this test, so with this option the store cannot begin.
    // No accept has been sent by then, which is why the peer gets a reject with noAccess.
    mustExist.destinationMustExist = true;
    decide(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(home.path() / "gone", ledger, mustExist)));
  });
  transport->clear();
  ScriptedPeer third{session, Uuid::random(env.env().random)};
  third.offer({"c"}, 1, 1, 1);
  settle();
  ASSERT_EQ(transport->messagesOf<M::Reject>().size(), 1u);
  EXPECT_EQ(transport->messagesOf<M::Reject>()[0].reason, FileTransferIssue::noAccess);
  EXPECT_TRUE(transport->messagesOf<M::Accept>().empty());
  EXPECT_EQ(lastPhase(), FileTransferPhase::failed(FileTransferIssue::noAccess));
}

// An offer that breaks the protocol's rules, readable or not, is answered with its refusal at once: reject with
// "other", nothing begun, nobody asked. One that names no transfer cannot be answered and is ignored.
TEST_F(FileSessionReceivingTest, OffersThatBreakTheProtocolAreRefusedAndBeginNothing) {
  int asked = 0;
  session->setDecideIncoming([&](const FileOffer&, FileSession::Waiting, FileSession::Decide) { ++asked; });
  const std::string id = peer.id.string();
  // Ends with a comma; the cases supply the remaining keys and the closing brace.
  const std::string head = R"({"type":"offer","transfer":")" + id + R"(",)";
  struct Case {
    const char* what;
    std::string text;
    // Tells whether the text carries a transfer id that a reject can be addressed to.
    bool answered;
  } cases[] = {
      {"a negative item count", *FileMessage(M::Offer{{peer.id, {"a"}, -1, 0, 0}}).encode(), true},
      {"a negative file count", *FileMessage(M::Offer{{peer.id, {"a"}, 1, -1, 0}}).encode(), true},
      {"more files than items", *FileMessage(M::Offer{{peer.id, {"a"}, 1, 2, 10}}).encode(), true},
      {"seventeen names",
       *FileMessage(M::Offer{{peer.id, std::vector<std::string>(17, "n"), 17, 17, 17}}).encode(), true},
      {"no total", head + R"("itemCount":1,"fileCount":1})", true},
      {"a count that is text", head + R"("itemCount":"1","fileCount":1,"totalBytes":1})", true},
      {"a fraction of an item", head + R"("itemCount":1.5,"fileCount":1,"totalBytes":1})", true},
      {"a negative total", head + R"("itemCount":1,"fileCount":1,"totalBytes":-1})", true},
      {"no transfer", R"({"type":"offer","itemCount":1,"fileCount":1,"totalBytes":1})", false},
      {"a transfer that is no UUID", R"({"type":"offer","transfer":"x","itemCount":1,"fileCount":1,"totalBytes":1})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->clear();
    session->receiveText(c.text);
    settle();
    const auto rejects = transport->messagesOf<M::Reject>();
    if (c.answered) {
      ASSERT_EQ(rejects.size(), 1u);
      EXPECT_EQ(rejects[0].transfer, peer.id);
      EXPECT_EQ(rejects[0].reason, FileTransferIssue::other);
    }
    // Counts messages of all types, so an additional waiting or cancel would fail here.
    EXPECT_EQ(transport->messages().size(), c.answered ? 1u : 0u);
  }
  EXPECT_EQ(asked, 0) << "nobody was asked";
  EXPECT_TRUE(reported().empty()) << "no transfer began";
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_FALSE(transport->closed());

  // The link goes on: a good offer is asked about.
  peer.offer({"a"}, 1, 1, 1);
  // Shows that the refusals left nothing half open that would make the session answer busy.
  EXPECT_EQ(asked, 1);
}

TEST_F(FileSessionReceivingTest, TheBufferHoldsSixteenMebibytesAndNoMore) {
  // Counts clipboard events, and is atomic because they are delivered from the strand while the
  // test thread reads it.
  std::atomic<int> texts = 0;
  session->setOnClipboard([&](const FileSession::ClipboardEvent&) { ++texts; });
  // A clipboard message of exactly `size` bytes.
  const auto message = [](std::size_t size) {
    // Pads inside the quotes of an empty message. An x needs no escape, so each one adds a single
    // byte and the result has exactly the size asked for.
    std::string text = *FileMessage(M::ClipboardText{""}).encode();
    const std::string key = "\"text\":\"";
    return text.insert(text.find(key) + key.size(), std::string(size - text.size(), 'x'));
  };
  // Blocks the strand with a job that waits, so that what work sends piles up unhandled. The
  // release has to come before settle, because draining waits for that same strand.
  const auto withStrandHeld = [&](const std::function<void()> work) {
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(session->executor(), [released] { released.wait(); });
    work();
    release.set_value();
    settle();
  };
  constexpr std::size_t limit = 16 * 1024 * 1024;
  withStrandHeld([&] {
    session->receiveText(message(1000));
    // 1000 + (limit - 1000) is exactly the limit. The sum for the second round is one byte more.
    session->receiveText(message(limit - 1000));
  });
  EXPECT_EQ(texts, 2) << "exactly 16 MiB waiting is taken";
  EXPECT_FALSE(transport->closed());
  EXPECT_EQ(session->bufferedBytes(), 0);

  withStrandHeld([&] {
    session->receiveText(message(1000));
    session->receiveText(message(limit - 999));
  });
  // Two from the first round and the short message of the second, which had been accepted before
  // the limit was passed.
  EXPECT_EQ(texts, 3) << "the message that goes over is not handled";
  EXPECT_TRUE(transport->closed());
}

TEST_F(FileSessionReceivingTest, UnreadableMessagesAreIgnoredAndTheLinkStays) {
  std::vector<FileSession::ClipboardEvent> events;
  session->setOnClipboard([&](const FileSession::ClipboardEvent& event) { events.push_back(event); });
  // Broken JSON, an unknown type, two readable messages that have no place on a running session,
  // and a frame shorter than its header. The two clipboard messages after them must still arrive,
  // in order.
  session->receiveText("{\"type\":\"clipboardText\",");
  session->receiveText("{\"type\":\"teleport\"}");
  session->receiveText(*FileMessage(M::Hello{"token", "x", 1}).encode());
  session->receiveText(*FileMessage(M::LinkReady{1}).encode());
  session->receiveBinary({'J', 'X'});
  session->receiveText(*FileMessage(M::ClipboardState{true}).encode());
  session->receiveText(*FileMessage(M::ClipboardText{"after"}).encode());
  settle();
  EXPECT_EQ(events, (std::vector<FileSession::ClipboardEvent>{FileSession::ClipboardState{true},
                                                              FileSession::ClipboardText{"after"}}));
  EXPECT_FALSE(transport->closed());
  EXPECT_TRUE(transport->messages().empty()) << "nothing answered";
  EXPECT_TRUE(reported().empty());
}

TEST_F(FileSessionReceivingTest, TimesOutWhenIdleLongerThanTheLimitNotWhenEqual) {
  // Timing is handed over when a session is made, so the session of the fixture cannot be changed.
  // The replacement starts without callbacks, and the peer has to be pointed at it as well.
  timing.ackTimeout = std::chrono::seconds(3);
  session = FileSession::make(env.env(), transport, timing);
  session->setOnStatus([this](const FileTransferStatus& status) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
  });
  session->setDecideIncoming([this](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
    decide(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, storeOptions)));
  });
  peer.session = session;
  peer.offer({"Top"}, 2, 1, 10);
  settle();
  ASSERT_EQ(transport->messagesOf<M::Accept>().size(), 1u);
  // Moves the clock second by second and drains in between, so that a timer can run and arm itself
  // again before the next step. The limit is exceeded only beyond 3 s: idle for 3 passes, for 4
  // fails.
  for (int second = 1; second <= 3; ++second) {
    env.clock().advance(std::chrono::seconds(1));
    settle();
  }
  EXPECT_TRUE(transport->messagesOf<M::Cancel>().empty()) << "idle exactly 3 s: not yet";
  env.clock().advance(std::chrono::seconds(1));
  settle();
  ASSERT_EQ(transport->messagesOf<M::Cancel>().size(), 1u);
  EXPECT_EQ(transport->messagesOf<M::Cancel>()[0].reason, FileTransferIssue::timedOut);
  EXPECT_EQ(lastPhase(), FileTransferPhase::failed(FileTransferIssue::timedOut));
  EXPECT_TRUE(fs::is_empty(downloads));
  // The timer stops with the last transfer.
  env.clock().advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(env.clock().pendingTimers(), 0u);
}

TEST_F(FileSessionReceivingTest, ClosingFailsTheTransferAndRemovesItsPartialFiles) {
  peer.offer({"Top"}, 2, 1, 100);
  peer.folder("Top");
  peer.entry("Top/x", Kind::file, 100);
  // Half of the file, so it is open on disk when the link goes.
  peer.chunk(0, bytesOf(50, 1));
  settle();
  EXPECT_FALSE(fs::is_empty(downloads)) << "the staging folder holds the partial file";
  session->close();
  session->close();
  // Closing takes effect on the strand, so the result cannot be read before it has been drained.
  settle();
  EXPECT_EQ(lastPhase(), FileTransferPhase::failed(FileTransferIssue::connectionLost));
  const auto all = reported();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& status) { return status.isOver(); }), 1)
      << "one final phase, the second close reports nothing";
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_TRUE(ledger->paths().empty());
  EXPECT_TRUE(transport->messagesOf<M::Cancel>().empty()) << "nothing is sent on close";
}

// Run by KilledMidTransferLeavesOnlyTheStagingFolder in a process of its own, which it kills.
TEST(FileSessionKilled, DISABLED_ReceiveUntilKilled) {
  // Without the variable set by the parent test there is no folder to work in, and the test fails
  // at once.
  const char* home = std::getenv("JX_KILL_TEST_HOME");
  ASSERT_TRUE(home);
  const fs::path downloads = fs::path(home) / "Downloads";
  test::TestEnvironment env;
  // Backed by a file, because the parent opens the same one afterwards to find the ledger entry.
  SettingsStore defaults(fs::path(home) / "defaults.json");
  auto ledger = std::make_shared<PartialFileLedger>(defaults, "fileTransferPartials");
  auto transport = std::make_shared<test::RecordingLinkTransport>();
  auto session = FileSession::make(env.env(), transport);
  session->setDecideIncoming([&](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
    IncomingFileStore::Options options;
    options.freeSpace = [](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> { return 1ull << 50; };
    // The destination does not exist yet; the store creates it, as destinationMustExist is left
    // alone.
    decide(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, options)));
  });
  ScriptedPeer peer{session, Uuid::random(env.env().random)};
  peer.offer({"Top"}, 2, 1, 1'000'000);
  peer.folder("Top");
  peer.entry("Top/big", Kind::file, 1'000'000);
  // Leaves most of the million bytes outstanding, so the transfer cannot finish before the kill.
  peer.chunk(0, bytesOf(65536, 1));
  // The chunk must have been handled before the marker appears, since the parent kills as soon as
  // it sees the file.
  test::drain(session->executor());
  std::ofstream(fs::path(home) / "ready") << "1";
  // Keeps the process alive with the transfer open. The wait outlasts the 30 seconds the parent
  // allows, yet it ends by itself if no kill comes.
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

TEST(FileSessionKilled, KilledMidTransferLeavesOnlyTheStagingFolder) {
  test::TempFolder home;
  ::setenv("JX_KILL_TEST_HOME", home.path().c_str(), 1);
  // Arrays rather than string literals because argv takes pointers to non-const char. The second
  // flag is needed since a test with the DISABLED_ prefix is skipped even when the filter names
  // it.
  char filter[] = "--gtest_filter=FileSessionKilled.DISABLED_ReceiveUntilKilled";
  char disabled[] = "--gtest_also_run_disabled_tests";
  // Starts this same test binary again. A kill needs a separate process, as it would otherwise end
  // the whole test run.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter, disabled, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(home.path() / "ready") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(child, SIGKILL);
  // SIGKILL cannot be caught, so no destructor gets to tidy up in the child. Waiting for it
  // ensures that it has stopped writing before the folder is examined. Both come before the check
  // below, so a failed start does not leave a child running.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(home.path() / "ready")) << "the receiving process never got going";

  const fs::path downloads = home.path() / "Downloads";
  auto left = test::listTree(downloads);
  // The staging folder, with the folder and the partial file inside it.
  ASSERT_EQ(left.size(), 3u);
  EXPECT_TRUE(left[0].starts_with(".Vellumar-partial-")) << left[0];
  EXPECT_FALSE(fs::exists(downloads / "Top")) << "no half-written file under its final name";

  SettingsStore defaults(home.path() / "defaults.json");
  PartialFileLedger ledger(defaults, "fileTransferPartials");
  // Read back from disk by a new ledger, so the path was stored before the process died. Without
  // that record sweep would have nothing to go by.
  ASSERT_EQ(ledger.paths().size(), 1u);
  ledger.sweep();
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_TRUE(ledger.paths().empty());
}

}  // namespace
}  // namespace jx
