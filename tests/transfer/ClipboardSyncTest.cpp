// Two machines' clipboard syncs linked through their file sessions, each over a fake clipboard, in
// virtual time.
#include <gtest/gtest.h>

#include <mutex>

#include "support/TestSupport.h"
#include "transfer/ClipboardSync.h"
#include "transfer/TransferTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

struct Side {
  std::shared_ptr<test::MemoryBoard> board = std::make_shared<test::MemoryBoard>();
  std::shared_ptr<test::RecordingLinkTransport> transport = std::make_shared<test::RecordingLinkTransport>();
  std::shared_ptr<FileSession> session;
  std::shared_ptr<ClipboardSync> sync;
  std::atomic<int> tooLong = 0;

  std::size_t sentTexts() const { return transport->messagesOf<FileMessage::ClipboardText>().size(); }
};

class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : {&mac, &other}) {
      side->session = FileSession::make(env.env(), side->transport);
      side->sync = ClipboardSync::make(env.env(), side->board, ClipboardSync::Options{});
      side->sync->setOnTooLong([side] { ++side->tooLong; });
    }
    test::join(*mac.transport, other.session);
    test::join(*other.transport, mac.session);
    // Both attach before either announces: a state that arrives before its sync is attached is dropped.
    for (Side* side : {&mac, &other}) side->sync->attach(side->session);
    settle();
    for (Side* side : {&mac, &other}) {
      side->sync->setEnabled(true);
      side->sync->announce(side->session);
    }
    settle();
  }
  void TearDown() override {
    for (Side* side : {&mac, &other}) side->sync->detach(side->session);
    settle();
  }
  // Everything queued on the four strands has run, messages passed on included.
  void settle() {
    for (int round = 0; round < 3; ++round)
      for (Side* side : {&mac, &other}) {
        test::drain(side->sync->executor());
        test::drain(side->session->executor());
      }
  }
  void poll(int times = 1) {
    for (int i = 0; i < times; ++i) {
      env.clock().advance(500ms);
      settle();
    }
  }

  test::TestEnvironment env;
  Side mac, other;
};

TEST_F(ClipboardSyncTest, TheFirstPollOnlyTakesTheCountAndTheNextCopyIsSent) {
  mac.board->copy("copied before");
  poll();
  EXPECT_EQ(mac.sentTexts(), 0u) << "what was copied before sync could send is never sent";
  mac.board->copy("hello");
  poll();
  EXPECT_EQ(other.board->read(), "hello");
  EXPECT_EQ(mac.sentTexts(), 1u);
}

TEST_F(ClipboardSyncTest, NeitherSideEchoesWhatItReceivedOrSent) {
  poll();
  mac.board->copy("hello");
  poll(4);
  EXPECT_EQ(other.board->read(), "hello");
  EXPECT_EQ(other.sentTexts(), 0u) << "the written text is not sent back";
  EXPECT_EQ(mac.sentTexts(), 1u);

  // The same text copied again within 10 s: once is enough.
  mac.board->copy("hello");
  poll();
  EXPECT_EQ(mac.sentTexts(), 1u);
  other.board->copy("hello");
  poll();
  EXPECT_EQ(other.sentTexts(), 0u) << "the text it just received";
  EXPECT_EQ(mac.board->writes(), 0);

  // After the echo window it travels again, both ways.
  poll(20);
  other.board->copy("hello");
  poll();
  EXPECT_EQ(other.sentTexts(), 1u);
  EXPECT_EQ(mac.board->writes(), 1);
}

TEST_F(ClipboardSyncTest, TheLimitBindsTheEncodedMessage) {
  poll();
  // {"text":"…","type":"clipboardText"} adds 34 bytes.
  mac.board->copy(std::string(921600 - 34, 'a'));
  poll();
  EXPECT_EQ(mac.sentTexts(), 1u) << "a message of exactly 921600 bytes";
  EXPECT_EQ(other.board->read()->size(), 921600u - 34);
  mac.board->copy(std::string(921600 - 33, 'b'));
  poll();
  EXPECT_EQ(mac.sentTexts(), 1u);
  EXPECT_EQ(mac.tooLong, 1);
  // Escaped characters count with their escapes.
  mac.board->copy(std::string(500000, '"'));
  poll();
  EXPECT_EQ(mac.tooLong, 2);
  poll(3);
  EXPECT_EQ(mac.tooLong, 2) << "one report per copy";
}

TEST_F(ClipboardSyncTest, NothingTravelsToAPeerThatDoesNotAccept) {
  other.sync->setEnabled(false);
  settle();
  poll();
  mac.board->copy("secret plans");
  poll(2);
  EXPECT_EQ(mac.sentTexts(), 0u);
  EXPECT_FALSE(other.board->read());
  // Text that arrives anyway is not written while sync is off.
  mac.session->sendClipboardText("pushed");
  settle();
  EXPECT_FALSE(other.board->read());
}

}  // namespace
}  // namespace jx
