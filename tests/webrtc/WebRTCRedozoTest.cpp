/*
 * Checks how the peers of several viewers are kept, replaced and retuned while they share video
 * sources, settings and one encoder factory. An offer finds the source of its display, picks the
 * track for the viewer's frame rate, stores a peer under the client's id and sends its offer
 * through the function given for that client. Limits of a viewer's own win over the shared
 * settings, and later changes reach a running peer in place, except for codec and latency, which
 * need a new peer and a new offer. The tests look a client's current peer up again after each such
 * replacement, because the old connection stays in the fake factory's list.
 */
#include "webrtc/WebRTCRedozo.h"

#include <gtest/gtest.h>

#include "fakes/FakePeerConnection.h"
#include "support/TestSupport.h"
#include "support/media/SyntheticPictures.h"

namespace jx {
namespace {

using test::FakePeerConnection;

// The factory is held here as well as passed in, so that tests can set its flags and read its
// records.
class WebRTCRedozoTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  Environment& env = environment.env();
  std::shared_ptr<test::FakePeerConnectionFactory> factory = std::make_shared<test::FakePeerConnectionFactory>();
  std::shared_ptr<WebRTCRedozo> redozo = WebRTCRedozo::create(env, WebRTCRedozoSettings{}, test::makerOf(factory));
  Uuid display = Uuid::random(env.random);
  Uuid alice = Uuid::random(env.random);
  Uuid bob = Uuid::random(env.random);
  std::mutex mutex;
  // The signals sent, by client and in order of sending; guarded by mutex.
  std::map<Uuid, std::vector<WebRTCSignal>> sent;

  WebRTCRedozo::Send sendTo(const Uuid& client) {
    // The id is copied into the function, as the caller's reference may be gone by the time a
    // signal comes.
    return [this, client](const WebRTCSignal& signal) {
      std::lock_guard lock(mutex);
      sent[client].push_back(signal);
    };
  }
  // Finds the fake behind a client's current peer by comparing addresses with the connections the
  // factory has made. Null when the client has no peer, so fetch it before closing if it is needed
  // afterwards.
  std::shared_ptr<FakePeerConnection> connectionOf(const Uuid& client) {
    auto peer = redozo->peer(client);
    if (!peer) return nullptr;
    for (const auto& connection : factory->all())
      if (connection.get() == &peer->connection()) return connection;
    return nullptr;
  }
  // Belongs to the current peer only: after a new offer this gives a different object.
  std::shared_ptr<test::FakeRtpRedozo> redozoOf(const Uuid& client) {
    auto connection = connectionOf(client);
    return connection ? connection->transceiver()->fakeRedozo : nullptr;
  }
};

TEST_F(WebRTCRedozoTest, ViewersAtTwoFrameRatesGetTwoTracksThatBothReceiveEveryFrame) {
  redozo->offer(alice, display, WebRTCViewerLimits{60, std::nullopt}, sendTo(alice));
  redozo->offer(bob, display, std::nullopt, sendTo(bob));
  auto source = redozo->videoSource(display);
  // Alice asks for 60, Bob has no limits and gets the shared 30. The rates come back in ascending
  // order, not in the order of the offers.
  EXPECT_EQ(source->frameRates(), (std::vector<std::int64_t>{30, 60}));
  const std::string prefix = "jx-" + display.string() + "-";
  EXPECT_EQ(redozoOf(alice)->track()->trackId(), prefix + "60");
  EXPECT_EQ(redozoOf(bob)->track()->trackId(), prefix + "30");
  EXPECT_EQ(redozoOf(alice)->parameters().encodings[0].maxFramerate, 60.0);
  // One encoder factory, made once, whatever the number of viewers.
  EXPECT_EQ(factory->made, 1);
  EXPECT_TRUE(factory->encoderFactory);

  const auto picture = test::syntheticPicture(0, 64, 32);
  const Clock::TimePoint start{std::chrono::seconds(100)};
  // Pictures 16 ms apart come faster than 60 fps, yet the 30 fps track must pass on all three.
  // Times are in nanoseconds: 100 s + 16 ms = 100,016,000,000.
  for (int i = 0; i < 3; ++i) source->push(picture, start + std::chrono::milliseconds(16 * i));
  const std::vector<std::int64_t> expected{100'000'000'000, 100'016'000'000, 100'032'000'000};
  EXPECT_EQ(redozoOf(alice)->frames(), expected);
  EXPECT_EQ(redozoOf(bob)->frames(), expected);
  EXPECT_EQ(redozo->peerCount(), 2u);
  EXPECT_EQ(redozo->currentMaxFrameRate(alice), 60);
  // Bob has no bitrate of his own, so this is the shared default.
  EXPECT_EQ(redozo->currentMaxBitrate(bob), 8'000'000);
}

TEST_F(WebRTCRedozoTest, ASecondOfferReplacesThePeerAndClosesTheOldOneAfterwards) {
  test::LogCapture logs;
  redozo->offer(alice, display, std::nullopt, sendTo(alice));
  auto first = connectionOf(alice);
  ASSERT_TRUE(first);
  std::shared_ptr<WebRTCPeer> storedWhenClosed;
  // Runs while the old connection is being closed and records which peer the client has at that
  // moment.
  first->onClose = [&] { storedWhenClosed = redozo->peer(alice); };
  redozo->offer(alice, display, std::nullopt, sendTo(alice));
  auto second = connectionOf(alice);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->closed);
  ASSERT_TRUE(storedWhenClosed);
  // The new peer was already stored when the old one closed, so a lookup during closing does not
  // find the dying peer or none at all.
  EXPECT_EQ(&storedWhenClosed->connection(), second.get());
  EXPECT_EQ(redozo->peerCount(), 1u);
  std::lock_guard lock(mutex);
  // One offer from each connection, and nothing is sent about the replacement.
  EXPECT_EQ(sent[alice], (std::vector<WebRTCSignal>{WebRTCSignal{WebRTCSignal::Offer{"v=0 offer of 1"}},
                                                   WebRTCSignal{WebRTCSignal::Offer{"v=0 offer of 2"}}}));
  EXPECT_TRUE(logs.contains("offering " + display.string() + " to " + alice.string() + " as H264 at up to 30 fps, 8 Mbit/s"));
}

TEST_F(WebRTCRedozoTest, TheOfferLineGivesWholeMegabits) {
  test::LogCapture logs;
  redozo->setMaxBitrate(15'500'000);
  redozo->setLowestLatency(true);
  redozo->offer(alice, display, std::nullopt, sendTo(alice));
  // 15,500,000 is cut down to 15 and not rounded up to 16.
  EXPECT_TRUE(logs.contains("as H264 at up to 30 fps, 15 Mbit/s, lowest latency"));
}

// Alice follows the shared bitrate and Bob has his own. The number of recorded bounds shows who
// was touched, the one from creation included.
TEST_F(WebRTCRedozoTest, SharedBitrateChangesRaiseOnlyUpwardsAndSpareViewersWithTheirOwn) {
  redozo->offer(alice, display, std::nullopt, sendTo(alice));
  redozo->offer(bob, display, WebRTCViewerLimits{std::nullopt, 3'000'000}, sendTo(bob));
  auto a = connectionOf(alice);
  auto b = connectionOf(bob);
  ASSERT_EQ(a->bounds.size(), 1u);
  // The value is already the default, so no bounds are set.
  redozo->setMaxBitrate(8'000'000);
  EXPECT_EQ(a->bounds.size(), 1u);
  redozo->setMaxBitrate(25'000'000);
  ASSERT_EQ(a->bounds.size(), 2u);
  // On a raise the start bitrate equals the new maximum, so the stream need not climb slowly from
  // its old estimate.
  EXPECT_EQ(a->bounds[1], (FakePeerConnection::Bounds{2'000'000, 25'000'000, 25'000'000}));
  redozo->setMaxBitrate(15'000'000);
  ASSERT_EQ(a->bounds.size(), 3u);
  // On a cut from 25 to 15 Mbit/s the start is left out and only the ceiling moves.
  EXPECT_EQ(a->bounds[2], (FakePeerConnection::Bounds{2'000'000, std::nullopt, 15'000'000}));
  EXPECT_EQ(b->bounds.size(), 1u);
  EXPECT_EQ(redozo->currentMaxBitrate(bob), 3'000'000);
  EXPECT_EQ(redozo->settings().maxBitrate, 15'000'000);

  // A shared frame rate reaches Bob, who has only a bitrate of his own, on the feed of that rate.
  redozo->setMaxFrameRate(60);
  // Limits are looked up one by one: the missing frame rate falls back to the shared one although
  // Bob's bitrate is his own.
  EXPECT_EQ(redozo->currentMaxFrameRate(bob), 60);
  EXPECT_EQ(redozoOf(bob)->track()->trackId(), "jx-" + display.string() + "-60");
}

TEST_F(WebRTCRedozoTest, LimitsThatChangeNothingTouchNothing) {
  redozo->offer(alice, display, WebRTCViewerLimits{60, 3'000'000}, sendTo(alice));
  redozo->offer(bob, display, std::nullopt, sendTo(bob));
  auto a = redozoOf(alice);
  auto b = redozoOf(bob);
  // The starting counts, because creating a peer changes parameters too.
  const int aChanges = a->parameterChanges(), bChanges = b->parameterChanges();
  redozo->setLimits(WebRTCViewerLimits{60, 3'000'000}, alice);
  redozo->setLimits(std::nullopt, bob);
  EXPECT_EQ(a->parameterChanges(), aChanges);
  EXPECT_EQ(b->parameterChanges(), bChanges);
  EXPECT_EQ(connectionOf(alice)->bounds.size(), 1u);

  // A frame rate only: the feed moves, the bitrate stays.
  redozo->setLimits(WebRTCViewerLimits{15, 3'000'000}, alice);
  EXPECT_EQ(redozo->currentMaxFrameRate(alice), 15);
  EXPECT_EQ(a->track()->trackId(), "jx-" + display.string() + "-15");
  // Bitrate and frame rate are compared separately, so the unchanged 3,000,000 sets no new bounds.
  EXPECT_EQ(connectionOf(alice)->bounds.size(), 1u);
  // Cleared: back to the shared settings, a raise from 3 to 8 Mbit/s.
  redozo->setLimits(std::nullopt, alice);
  EXPECT_EQ(redozo->currentMaxFrameRate(alice), 30);
  ASSERT_EQ(connectionOf(alice)->bounds.size(), 2u);
  // The raise is judged against what the viewer had, 3,000,000, so the start goes up to 8,000,000
  // although the shared setting never changed.
  EXPECT_EQ(connectionOf(alice)->bounds[1], (FakePeerConnection::Bounds{2'000'000, 8'000'000, 8'000'000}));
  // Without a peer the limits wait for the next offer.
  const Uuid carol = Uuid::random(env.random);
  redozo->setLimits(WebRTCViewerLimits{60, std::nullopt}, carol);
  redozo->offer(carol, display, WebRTCViewerLimits{60, std::nullopt}, sendTo(carol));
  EXPECT_EQ(redozo->currentMaxFrameRate(carol), 60);
}

TEST_F(WebRTCRedozoTest, CodecAndLatencyChangesOfferEveryViewerAgain) {
  redozo->offer(alice, display, WebRTCViewerLimits{60, std::nullopt}, sendTo(alice));
  redozo->offer(bob, display, std::nullopt, sendTo(bob));
  redozo->setCodec(WebRTCCodec::vp8);
  // Two connections from the first offers and two from the codec change.
  EXPECT_EQ(factory->all().size(), 4u);
  auto preferences = connectionOf(alice)->transceiver()->preferences;
  ASSERT_FALSE(preferences.empty());
  EXPECT_EQ(preferences[0].name, "VP8");
  // The limits go with the new offer.
  EXPECT_EQ(redozo->currentMaxFrameRate(alice), 60);
  redozo->setLowestLatency(true);
  EXPECT_EQ(factory->all().size(), 6u);
  EXPECT_EQ(connectionOf(bob)->transceiver()->extensions[1].direction, rtc::RtpTransceiverDirection::sendRecv);
  std::lock_guard lock(mutex);
  // The first offer, one for the codec and one for the latency, all through the send function
  // Bob's first offer came with.
  EXPECT_EQ(sent[bob].size(), 3u);
}

// Alice's peer is refused by the engine and Bob never had one. Signals for either must neither
// create a peer nor cause a reply.
TEST_F(WebRTCRedozoTest, SignalsForAClientWithoutAPeerAreDropped) {
  test::LogCapture logs;
  factory->refuse = true;
  redozo->offer(alice, display, WebRTCViewerLimits{60, std::nullopt}, sendTo(alice));
  EXPECT_TRUE(logs.contains("peer connection for " + alice.string() + " could not be made"));
  EXPECT_EQ(redozo->peerCount(), 0u);
  redozo->receive(WebRTCSignal{WebRTCSignal::Answer{"v=0"}}, alice);
  redozo->receive(WebRTCSignal{WebRTCSignal::Candidate{{"candidate:1", "0", 0}}}, bob);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(sent.empty());
}

TEST_F(WebRTCRedozoTest, CloseAndStopAll) {
  redozo->offer(alice, display, std::nullopt, sendTo(alice));
  redozo->offer(bob, display, std::nullopt, sendTo(bob));
  // Fetched now because the lookup gives null once the peers are closed.
  auto a = connectionOf(alice);
  auto b = connectionOf(bob);
  redozo->closePeer(alice);
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(b->closed);
  EXPECT_EQ(redozo->peerCount(), 1u);
  // Closing a client that has no peer any more is allowed and changes nothing.
  redozo->closePeer(alice);

  // Holding the old source keeps its address in use, so the comparison below cannot be fooled by a
  // new source placed at the same address.
  const auto oldSource = redozo->videoSource(display);
  redozo->stopAll();
  EXPECT_TRUE(b->closed);
  EXPECT_FALSE(b->hasDelegate());
  EXPECT_EQ(redozo->peerCount(), 0u);
  EXPECT_FALSE(redozo->hasVideoSource(display));
  // A new offer makes a new source with the same factory.
  redozo->offer(alice, display, std::nullopt, sendTo(alice));
  EXPECT_NE(redozo->videoSource(display), oldSource);
  // The encoder factory outlives stopAll; only peers and sources are dropped.
  EXPECT_EQ(factory->made, 1);
  redozo->removeVideoSource(display);
  EXPECT_FALSE(redozo->hasVideoSource(display));
  // The peer keeps its track.
  EXPECT_TRUE(redozoOf(alice)->track());
}

}  // namespace
}  // namespace jx
