/*
 * Drives the sending half of a session against a recording transport, with the tests themselves
 * playing the peer. A test hands in paths, waits for the offer, feeds back encoded answers and
 * then checks the recorded messages and the reported statuses. The manifest is built off the
 * session's executor, so an offer has to be polled for, while the reaction to an answer is
 * complete once the executor is drained. Polling uses real time, but the answer timeout is tested
 * by moving the environment's clock by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"
#include "transfer/FileSession.h"
#include "transfer/TransferTestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using M = FileMessage;
using Kind = FileEntry::Kind;

// Creates missing parent folders first. The shifted term makes neighbouring 256-byte blocks
// differ: byte 0 is 0, byte 256 is 1.
void writeBytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 + (i >> 8)));
}

class FileSessionSendingTest : public ::testing::Test {
 protected:
  // The member initializers have run before this body, so env and timing are ready for
  // makeSession.
  FileSessionSendingTest() { makeSession(); }

  // Replaces both transport and session, so a test that changes timing must call this again for
  // the change to take effect. Statuses already collected are kept.
  void makeSession() {
    transport = std::make_shared<test::RecordingLinkTransport>();
    session = FileSession::make(env.env(), transport, timing);
    session->setOnStatus([this](const FileTransferStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
  }
  // Covers only work on the session's executor; results that depend on the manifest walk need
  // eventually instead.
  void settle() { test::drain(session->executor()); }
  // The manifest is walked off the strand: waits for what depends on it.
  void eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      settle();
      if (done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL only returns from this function, so the caller carries on after a timeout; awaitOffer
    // then throws from at() if the offer is still absent.
    FAIL() << "the session did not get there in 10 s";
  }
  // The count is of all offers recorded since the transport was last cleared, so the second
  // transfer's offer in a test is awaited with 2.
  M::Offer awaitOffer(std::size_t count = 1) {
    eventually([&] { return transport->messagesOf<M::Offer>().size() >= count; });
    return transport->messagesOf<M::Offer>().at(count - 1);
  }
  // Goes through the text encoding, so the session parses the message as it would one from a real
  // peer. The message must be encodable, because the result is dereferenced unchecked.
  void answer(const FileMessage& message) {
    session->receiveText(*message.encode());
    settle();
  }
  // Acknowledgement is cumulative: seq covers that item and everything before it.
  void ack(const Uuid& id, std::uint64_t seq, std::int64_t held = 0, bool video = false) {
    answer(M::Ack{{id, seq, held, video}});
  }
  // Returns a copy taken under the lock, so a test can inspect it while the callback goes on
  // appending.
  std::vector<FileTransferStatus> reported() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  // Entries and chunks sent so far.
  std::size_t sentItems() { return transport->messagesOf<M::Entry>().size() + transport->binaryCount(); }

  test::TestEnvironment env;
  test::TempFolder home;
  FileSession::Timing timing;
  std::shared_ptr<test::RecordingLinkTransport> transport;
  std::shared_ptr<FileSession> session;
  std::mutex mutex;
  std::vector<FileTransferStatus> statuses;
};

TEST_F(FileSessionSendingTest, OffersTheManifestThenSendsEveryItemAndFinishes) {
  const fs::path folder = home.path() / "Folder";
  writeBytes(folder / "a-empty", 0);
  writeBytes(folder / "b-exact", 65536);
  writeBytes(folder / "c-one-more", 65537);
  const Uuid id = session->sendFiles({folder});
  const auto offer = awaitOffer();
  EXPECT_EQ(offer.offer.transfer, id);
  EXPECT_EQ(offer.offer.names, std::vector<std::string>{"Folder"});
  // The folder counts as an item beside its three files, and the bytes are 0 + 65536 + 65537 =
  // 131073.
  EXPECT_EQ(offer.offer.itemCount, 4);
  EXPECT_EQ(offer.offer.fileCount, 3);
  EXPECT_EQ(offer.offer.totalBytes, 131073u);
  EXPECT_EQ(reported().back().itemCount, 1) << "the sender's own status counts top-level items";
  EXPECT_TRUE(transport->messagesOf<M::Entry>().empty()) << "nothing before the accept";

  answer(M::Accept{id, 1});  // the window in the message is not used
  const auto entries = transport->messagesOf<M::Entry>();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(transport->binaryCount(), 3u) << "65536 bytes in one chunk, 65537 in two";
  // Entries and chunks share one numbering: folder 1, a-empty 2, b-exact 3 with chunk 4,
  // c-one-more 5 with chunks 6 and 7. The gap at 4 is therefore a chunk, not a lost entry.
  std::vector<std::uint64_t> entrySeqs;
  for (const auto& e : entries) entrySeqs.push_back(e.entry.seq);
  EXPECT_EQ(entrySeqs, (std::vector<std::uint64_t>{1, 2, 3, 5})) << "an empty file has no chunk";
  EXPECT_EQ(entries[1].entry.path, "Folder/a-empty");
  EXPECT_TRUE(entries[1].entry.modified.has_value());
  EXPECT_TRUE(transport->messagesOf<M::Done>().empty());

  // Items up to 4 include the only chunk of b-exact, so exactly 65536 bytes count as done.
  ack(id, 4);
  EXPECT_EQ(reported().back().doneBytes, 65536u);
  ack(id, 3);  // stale: covered already
  EXPECT_EQ(reported().back().doneBytes, 65536u);
  EXPECT_TRUE(transport->messagesOf<M::Done>().empty());
  ack(id, 7);
  ack(id, 7);
  ASSERT_EQ(transport->messagesOf<M::Done>().size(), 1u) << "done once, after everything is acknowledged";
  // The final names come from the receiver, which may have stored the folder under another name
  // than the one offered.
  answer(M::Complete{id, {"Folder 2"}});
  EXPECT_EQ(reported().back().phase, FileTransferPhase::finished({"Folder 2"}, 0));
  EXPECT_EQ(reported().back().doneBytes, 131073u);
}

TEST_F(FileSessionSendingTest, KeepsAtMostTheWindowUnacknowledged) {
  // One entry and 40 chunks make 41 items, more than the windows here allow, so the window alone
  // decides how many go out.
  writeBytes(home.path() / "big", 40 * 65536);
  const Uuid id = session->sendFiles({home.path() / "big"});
  awaitOffer();
  answer(M::Accept{id, 1000});
  EXPECT_EQ(sentItems(), 16u) << "the first window is 16 whatever the accept says";
  // 15 items remain out and the window is now 17, so two more are sent.
  ack(id, 1);
  EXPECT_EQ(sentItems(), 18u) << "one acknowledged, the window one larger";
  // 18 sent less 5 acknowledged leaves 13 out, above the cap of 4, so nothing new may go until
  // more are acknowledged.
  ack(id, 5, 0, true);
  EXPECT_EQ(sentItems(), 18u) << "entering video caps the window at 4 while 13 are still out";
}

// The list of names in an offer is cut at 16 while its item count stays true; the sender's own
// status keeps all 17 names.
TEST_F(FileSessionSendingTest, SeventeenItemsOfferSixteenNames) {
  std::vector<fs::path> chosen;
  for (int i = 0; i < 17; ++i) {
    chosen.push_back(home.path() / ("f" + std::to_string(100 + i)));
    writeBytes(chosen.back(), 1);
  }
  session->sendFiles(chosen);
  const auto offer = awaitOffer();
  EXPECT_EQ(offer.offer.names.size(), 16u);
  EXPECT_EQ(offer.offer.itemCount, 17);
  EXPECT_EQ(reported().back().names.size(), 17u);
  EXPECT_EQ(reported().back().itemCount, 17);
}

TEST_F(FileSessionSendingTest, AFileThatChangesWhileSentFails) {
  // Covers both growth and truncation of a 200000-byte file.
  for (std::size_t newSize : {std::size_t(300000), std::size_t(100000)}) {
    SCOPED_TRACE(newSize);
    // Without this the second pass would find the first pass's offer and cancel among the recorded
    // messages.
    transport->clear();
    const fs::path file = home.path() / ("file" + std::to_string(newSize));
    writeBytes(file, 200000);
    const Uuid id = session->sendFiles({file});
    awaitOffer(1);
    // The resize falls between offer and accept, so the manifest already holds the old size when
    // the content is sent.
    fs::resize_file(file, newSize);
    answer(M::Accept{id, 16});
    const auto cancels = transport->messagesOf<M::Cancel>();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].reason, FileTransferIssue::fileChanged);
    EXPECT_EQ(reported().back().phase, FileTransferPhase::failed(FileTransferIssue::fileChanged));
  }
}

TEST_F(FileSessionSendingTest, QueuedTransfersWaitTheirTurnAndCancelQuietly) {
  writeBytes(home.path() / "first", 10);
  writeBytes(home.path() / "second", 10);
  writeBytes(home.path() / "third", 10);
  const Uuid first = session->sendFiles({home.path() / "first"});
  const Uuid second = session->sendFiles({home.path() / "second"});
  const Uuid third = session->sendFiles({home.path() / "third"});
  awaitOffer();
  // Room for a walk of the next transfer, which must not start yet, to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  settle();
  EXPECT_EQ(transport->messagesOf<M::Offer>().size(), 1u) << "only the first is walked and offered";

  session->cancel(second);
  settle();
  EXPECT_TRUE(transport->messagesOf<M::Cancel>().empty()) << "a queued transfer was never offered";
  EXPECT_EQ(reported().back().id, second);
  EXPECT_EQ(reported().back().phase, FileTransferPhase::failed(FileTransferIssue::cancelled));

  // A peer's cancel of the first goes to the outgoing transfer; the third is offered next.
  answer(M::Cancel{first, FileTransferIssue::busy});
  // The first transfer's offer is still recorded, so the third's is number two; the cancelled
  // second never produced one.
  const auto next = awaitOffer(2);
  EXPECT_EQ(next.offer.transfer, third);
  session->cancel(third);
  settle();
  ASSERT_EQ(transport->messagesOf<M::Cancel>().size(), 1u) << "an offered transfer's cancel is sent";
  EXPECT_EQ(transport->messagesOf<M::Cancel>()[0].reason, FileTransferIssue::cancelled);
  session->cancel(Uuid::random(env.env().random));
  settle();
  EXPECT_EQ(transport->messagesOf<M::Cancel>().size(), 1u) << "an unknown id does nothing";
}

// The limit counts from the last word of the peer, not from the offer: 4 + 5 seconds pass without
// a cancel although the limit is 5, and the next second ends the transfer.
TEST_F(FileSessionSendingTest, AnswerTimeOutRestartsOnWaiting) {
  timing.answerTimeout = std::chrono::seconds(5);
  makeSession();
  writeBytes(home.path() / "f", 10);
  const Uuid id = session->sendFiles({home.path() / "f"});
  awaitOffer();
  // Moves one second at a time and drains after each, so that work due at a given second runs
  // before the clock goes further.
  const auto advance = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      env.clock().advance(std::chrono::seconds(1));
      settle();
    }
  };
  advance(4);
  answer(M::Waiting{id});
  EXPECT_EQ(reported().back().phase, FileTransferPhase::waitingForPermission());
  advance(5);
  EXPECT_TRUE(transport->messagesOf<M::Cancel>().empty()) << "idle exactly the limit since the waiting";
  advance(1);
  ASSERT_EQ(transport->messagesOf<M::Cancel>().size(), 1u);
  EXPECT_EQ(transport->messagesOf<M::Cancel>()[0].reason, FileTransferIssue::timedOut);
  EXPECT_EQ(reported().back().phase, FileTransferPhase::failed(FileTransferIssue::timedOut));
}

// The caller still gets an id, and the failure arrives as a single status under that id with
// nothing put on the transport.
TEST_F(FileSessionSendingTest, AClosedSessionFailsNewTransfersAtOnce) {
  session->close();
  writeBytes(home.path() / "f", 10);
  const Uuid id = session->sendFiles({home.path() / "f"});
  settle();
  const auto all = reported();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, id);
  EXPECT_EQ(all[0].phase, FileTransferPhase::failed(FileTransferIssue::connectionLost));
  EXPECT_TRUE(transport->messages().empty());
}

}  // namespace
}  // namespace jx
