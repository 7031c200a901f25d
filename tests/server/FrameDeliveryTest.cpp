// Frame delivery: each viewer's window of unacknowledged frames, its time-out, key frames owed to video
// viewers (and pictures owed to JPEG viewers that skipped one) and asked for once each time their window has room,
// at the acknowledgement that made the room where the application asks the feeds, and frames shared by every viewer
// of a display and feed.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <utility>

#include "ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::kScreen;
using test::kVirtual;
using test::makeFrame;
using test::RecordingTransport;
using test::sampleDisplays;
using test::ServerFixture;

// An h264 viewer counts as a video viewer: it gets nothing before its first key frame and has a
// window of 4 frames.
const char* kAppHello = R"({"type":"hello","kind":"ios","codecs":["h264"]})";
// A browser takes JPEG, where each frame is a whole picture, so it can start at the very next one;
// its window is 2 frames.
const char* kBrowserHello = R"({"type":"hello","kind":"browser","codecs":["jpeg"]})";

// An acknowledgement covers the named frame and those before it: with 1 to 4 in flight, an ack of
// 2 leaves 3 and 4 and makes room for two more.
std::string ack(std::uint64_t seq) {
  return R"({"type":"ack","seq":)" + std::to_string(seq) + "}";
}

// One event in a viewer's life together with what must be observed at it. The expectations sent
// and keyframeWanted are looked at for frame steps only, asks after every step.
struct Step {
  enum class Kind { frame, ack, wait, watchAgain };
  Kind kind;
  // A frame's sequence number, the number acknowledged, or milliseconds to wait.
  std::uint64_t number;
  // Whether the frame handed to the server is itself a key frame; the flags after it are
  // expectations.
  bool keyframe = false;
  bool sent = false;
  // What delivering the frame must return, which is the server's other way of asking for a key
  // frame.
  bool keyframeWanted = false;
  // The server asked the viewer's feed for a key frame at this step, through the application's handler.
  bool asks = false;
};
// Leaving out keyframeWanted is a check too: the delivery must then answer that no key frame is
// needed.
Step frame(std::uint64_t seq, bool sent, bool keyframeWanted = false) {
  return {Step::Kind::frame, seq, false, sent, keyframeWanted};
}
// As frame, but with a key frame, which still needs room in the window: being owed one does not
// let it past a full window.
Step key(std::uint64_t seq, bool sent, bool keyframeWanted = false) {
  return {Step::Kind::frame, seq, true, sent, keyframeWanted};
}
// With asks left false, this also demands that the acknowledgement reaches no feed.
Step acked(std::uint64_t seq) {
  return {Step::Kind::ack, seq};
}
// An acknowledgement that makes room for the key frame the viewer is owed: its feed is asked at once.
Step ackedAsking(std::uint64_t seq) {
  // The values go by position: the three false ones are keyframe, sent and keyframeWanted, the
  // true one is asks. A field put in before asks would shift them.
  return {Step::Kind::ack, seq, false, false, false, true};
}
// Moves the fixture's clock instead of sleeping, so a minute in the table costs no time.
Step wait(std::uint64_t milliseconds) {
  return {Step::Kind::wait, milliseconds};
}
// The number is not read for this kind.
Step watchAgain() {
  return {Step::Kind::watchAgain, 0};
}

// The three kinds differ in their windows: 4 frames for an app and 2 for a browser, both emptied
// once the oldest is over 2 s old, and 1 for a stream link, without a time-out.
enum class Viewer { app, browser, streamLink };

// Plays each case step by step against a server of its own, checking after every step what the
// viewer got and whether a key frame was asked for.
TEST(FrameDelivery, WindowAndTimeOutTable) {
  constexpr bool sent = true, skipped = false, wanted = true;
  // Whether the server asks the feeds itself, as the application has it, or only answers delivered frames.
  constexpr bool asksFeeds = true, answersOnly = false;
  // The steps of a case build on one another: whether a frame goes out depends on the frames in
  // flight, the time passed and what the viewer is owed from earlier steps.
  struct Case {
    const char* what;
    Viewer viewer;
    // Without the handler, an acknowledgement that makes room stays silent and the next delivered
    // frame brings the answer instead.
    bool wired;
    std::vector<Step> steps;
  };
  // The second time-out case shows that one overdue frame empties the whole window. Frame 1 goes
  // out at 0 ms and frames 2 to 4 at 1500 ms; at 2001 ms only frame 1 is over 2 s old, yet frames
  // 5 to 8 all fit and 9 is the first skipped. Nothing was skipped before the time-out, so no key
  // frame is owed and frame 5 goes out at once. In the case before it, frame 5 was skipped at 2000
  // ms, so frame 6 has room at 2001 ms but must wait for key frame 7.
  const Case cases[] = {
      {"app: nothing before the first key frame, which is asked for once; then a window of 4",
       Viewer::app,
       asksFeeds,
       {frame(1, skipped, wanted), frame(2, skipped), frame(3, skipped), key(4, sent), frame(5, sent), frame(6, sent),
        frame(7, sent), frame(8, skipped)}},
      {"app: a full window owes a key frame, asked for once the window has room and not before",
       Viewer::app,
       answersOnly,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), frame(5, skipped), frame(6, skipped), acked(4),
        frame(7, skipped, wanted), frame(8, skipped), key(9, sent), frame(10, sent)}},
      {"app: a full window owes a key frame, asked for by the acknowledgement that makes room, and once",
       Viewer::app,
       asksFeeds,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), frame(5, skipped), frame(6, skipped),
        ackedAsking(2), frame(7, skipped), acked(4), frame(8, skipped), key(9, sent), frame(10, sent)}},
      {"app: acknowledged frames make room",
       Viewer::app,
       asksFeeds,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), acked(2), frame(5, sent), frame(6, sent),
        frame(7, skipped)}},
      {"app: an ack below every entry releases nothing, an ack of the newest releases all; a key frame needs room",
       Viewer::app,
       answersOnly,
       {key(11, sent), frame(12, sent), frame(13, sent), frame(14, sent), acked(10), key(15, skipped), acked(14),
        key(16, sent), frame(17, sent)}},
      {"app: an ack below every entry makes no room and asks nothing; the ack of the newest asks",
       Viewer::app,
       asksFeeds,
       {key(11, sent), frame(12, sent), frame(13, sent), frame(14, sent), acked(10), key(15, skipped), acked(10),
        ackedAsking(14), key(16, sent), frame(17, sent)}},
      {"app: exactly 2 s after the oldest frame is not yet overdue",
       Viewer::app,
       asksFeeds,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), wait(2000), frame(5, skipped), wait(1),
        frame(6, skipped, wanted), key(7, sent), frame(8, sent), frame(9, sent), frame(10, sent), frame(11, skipped)}},
      {"app: once the oldest frame is overdue the window is emptied and the next frame goes out at once",
       Viewer::app,
       asksFeeds,
       {key(1, sent), wait(1500), frame(2, sent), frame(3, sent), frame(4, sent), wait(501), frame(5, sent),
        frame(6, sent), frame(7, sent), frame(8, sent), frame(9, skipped)}},
      {"app: a viewer that never acknowledges asks for a key frame at its first time-out, not at every one",
       Viewer::app,
       asksFeeds,
       {key(1, sent),
        frame(2, sent),
        frame(3, sent),
        frame(4, sent),
        frame(5, skipped),
        wait(2001),
        frame(6, skipped, wanted),
        key(7, sent),
        frame(8, sent),
        frame(9, sent),
        frame(10, sent),
        key(11, skipped),
        wait(2001),
        frame(12, skipped),
        key(13, sent),
        frame(14, sent),
        frame(15, sent),
        frame(16, sent),
        frame(17, skipped),
        wait(2001),
        frame(18, skipped),
        key(19, sent)}},
      {"app: the same where only delivered frames answer",
       Viewer::app,
       answersOnly,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), frame(5, skipped), wait(2001),
        frame(6, skipped, wanted), key(7, sent), frame(8, sent), frame(9, sent), frame(10, sent), frame(11, skipped),
        wait(2001), frame(12, skipped), key(13, sent)}},
      {"app: one that acknowledges again after a withheld ask asks at once",
       Viewer::app,
       asksFeeds,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), frame(5, skipped), wait(2001),
        frame(6, skipped, wanted), key(7, sent), frame(8, sent), frame(9, sent), frame(10, sent), frame(11, skipped),
        wait(2001), frame(12, skipped), ackedAsking(10), frame(13, skipped), key(14, sent)}},
      {"app: a key frame of the encoder's own reaches a viewer owed one before it asked",
       Viewer::app,
       answersOnly,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), frame(5, skipped), acked(4), key(6, sent),
        frame(7, sent)}},
      {"app: a key frame of the encoder's own reaches a viewer owed one, which is then owed nothing",
       Viewer::app,
       asksFeeds,
       {key(1, sent), frame(2, sent), frame(3, sent), frame(4, sent), key(5, skipped), frame(6, skipped),
        ackedAsking(4), key(7, sent), frame(8, sent), frame(9, sent), frame(10, sent), acked(10), frame(11, sent)}},
      {"app: watching again owes a key frame that is asked for again",
       Viewer::app,
       asksFeeds,
       {frame(1, skipped, wanted), frame(2, skipped), watchAgain(), frame(3, skipped, wanted), frame(4, skipped),
        key(5, sent)}},
      {"browser: the very next JPEG frame, a window of 2 that only skips",
       Viewer::browser,
       answersOnly,
       {frame(1, sent), frame(2, sent), frame(3, skipped), acked(2), frame(4, sent), frame(5, sent), wait(2000),
        frame(6, skipped), wait(1), frame(7, sent), frame(8, sent), frame(9, skipped)}},
      {"browser: a skipped picture is owed, asked for by the acknowledgement that makes room",
       Viewer::browser,
       asksFeeds,
       {frame(1, sent), frame(2, sent), frame(3, skipped), ackedAsking(1), frame(4, sent), frame(5, skipped),
        ackedAsking(4), frame(6, sent), acked(6), frame(7, sent)}},
      {"stream link: one frame in flight and no time-out",
       Viewer::streamLink,
       answersOnly,
       {frame(1, sent), frame(2, skipped), wait(60'000), frame(3, skipped), acked(1), frame(4, sent)}},
      {"stream link: a picture skipped while one was written out is asked for once that one is",
       Viewer::streamLink,
       asksFeeds,
       {frame(1, sent), frame(2, skipped), wait(60'000), frame(3, skipped), ackedAsking(1), frame(4, sent), acked(4),
        frame(5, sent)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so that no window, owed key frame or clock time carries over.
    ServerFixture fixture;
    fixture.openToAll();
    std::shared_ptr<RecordingTransport> viewer;
    // These defaults suit the browser; the branches below change them for the other two.
    StreamFeed feed = StreamFeed::jpeg;
    FrameHeader::Codec codec = FrameHeader::Codec::jpeg;
    if (c.viewer == Viewer::streamLink) {
      viewer = fixture.streamLinkViewer(kVirtual);
      // A stream link is fed from the mjpeg feed, but its frames still carry the jpeg codec.
      feed = StreamFeed::mjpeg;
    } else {
      viewer = fixture.welcomed(c.viewer == Viewer::app ? kAppHello : kBrowserHello, c.viewer == Viewer::app ? 2 : 1);
      // Without a successful watch every frame would be skipped, and steps expecting just that
      // would pass for the wrong reason.
      ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
      if (c.viewer == Viewer::app) {
        feed = StreamFeed::h264;
        codec = FrameHeader::Codec::h264;
      }
    }
    // Guards asks, which the server's handler fills and the loop below reads.
    std::mutex asksMutex;
    std::vector<std::pair<Uuid, StreamFeed>> asks;
    // Left unset in the other cases, whose steps therefore must not expect asks.
    if (c.wired)
      fixture.onServer([&] {
        fixture.server->setKeyframeWantedHandler([&](const Uuid& display, StreamFeed asked) {
          std::lock_guard lock(asksMutex);
          asks.emplace_back(display, asked);
        });
      });
    // How many asks the earlier steps account for, so that a new one is charged to the step that
    // caused it.
    std::size_t asksBefore = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i + 1);
      switch (step.kind) {
        case Step::Kind::frame: {
          const std::size_t before = viewer->binaries().size();
          // The answer covers the viewers of this display and feed; with one viewer here it is
          // that viewer's own.
          const bool keyframeWanted = fixture.deliver(makeFrame(step.number, codec, step.keyframe), kVirtual, feed);
          EXPECT_EQ(keyframeWanted, step.keyframeWanted);
          const auto seqs = viewer->frameSeqs();
          if (step.sent) {
            // Stops the test here, because back() below needs at least one frame.
            ASSERT_EQ(seqs.size(), before + 1) << "frame " << step.number << " was not sent";
            EXPECT_EQ(seqs.back(), step.number);
          } else {
            EXPECT_EQ(seqs.size(), before) << "frame " << step.number << " was sent";
          }
          break;
        }
        case Step::Kind::ack:
          viewer->receive(ack(step.number));
          // The acknowledgement has to be taken in before the asks are counted and before the next
          // frame needs the room it makes.
          ASSERT_TRUE(fixture.settle(*viewer));
          break;
        case Step::Kind::wait:
          // Passing time asks for nothing by itself: an overdue window shows only in what the next
          // delivered frame does.
          fixture.environment.clock().advance(std::chrono::milliseconds(step.number));
          break;
        case Step::Kind::watchAgain:
          // The viewer watches the same display again without leaving it, which makes the server
          // forget that it had already asked.
          ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
          break;
      }
      std::lock_guard lock(asksMutex);
      // Where a delivery answers that a key frame is wanted, the handler must stay silent, so that
      // one need is not reported in both ways.
      EXPECT_EQ(asks.size() - asksBefore, step.asks ? 1u : 0u);
      for (std::size_t a = asksBefore; a < asks.size(); ++a) {
        EXPECT_EQ(asks[a].first, kVirtual);
        // The ask has to name the viewer's own feed, mjpeg for a stream link, or another encoder
        // would be asked.
        EXPECT_EQ(asks[a].second, feed);
      }
      asksBefore = asks.size();
    }
  }
}

TEST(FrameDelivery, EachViewerGetsOnlyItsDisplayAndFeedAndAllShareOneBuffer) {
  ServerFixture fixture;
  fixture.openToAll();
  auto h264 = fixture.welcomed(kAppHello, 2, "192.0.2.10:50000");
  auto hevc = fixture.welcomed(R"({"type":"hello","kind":"mac","codecs":["hevc"]})", 2, "192.0.2.11:50000");
  auto jpeg = fixture.welcomed(kBrowserHello, 1, "192.0.2.12:50000");
  auto otherJpeg = fixture.welcomed(kBrowserHello, 1, "192.0.2.13:50000");
  auto elsewhere = fixture.welcomed(kBrowserHello, 1, "192.0.2.14:50000");
  // Connects but never says hello.
  auto unwelcomed = fixture.connect("192.0.2.15:50000");
  for (auto* viewer : {h264.get(), hevc.get(), jpeg.get(), otherJpeg.get()})
    ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
  ASSERT_TRUE(fixture.watch(*elsewhere, kScreen));
  // Codec and display are set by hand as a JPEG viewer of this display would have them, so only
  // the missing welcome can keep frame 7 from it.
  fixture.change(*unwelcomed, [](StreamServer::Client& client) {
    client.codecs = {"jpeg"};
    client.summary.watching = kVirtual;
  });

  // Key frames, because video viewers take nothing else at first; the answer is false since nobody
  // is left owed one.
  EXPECT_FALSE(fixture.deliver(makeFrame(1, FrameHeader::Codec::h264, true), kVirtual, StreamFeed::h264));
  EXPECT_FALSE(fixture.deliver(makeFrame(1, FrameHeader::Codec::hevc, true), kVirtual, StreamFeed::hevc));
  // Kept in a variable so that its bytes can be compared by address at the end.
  auto picture = makeFrame(7, FrameHeader::Codec::jpeg);
  EXPECT_FALSE(fixture.deliver(picture, kVirtual, StreamFeed::jpeg));
  EXPECT_FALSE(fixture.deliver(makeFrame(8, FrameHeader::Codec::jpeg), kScreen, StreamFeed::jpeg));

  EXPECT_EQ(h264->frameSeqs(), std::vector<std::uint64_t>{1});
  // Both video feeds carried a frame numbered 1, so only the codec in the header tells whose frame
  // arrived.
  EXPECT_EQ(decodeFrameHeader(*h264->binaries()[0])->codec, FrameHeader::Codec::h264);
  EXPECT_EQ(decodeFrameHeader(*hevc->binaries()[0])->codec, FrameHeader::Codec::hevc);
  EXPECT_EQ(hevc->frameSeqs(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(elsewhere->frameSeqs(), std::vector<std::uint64_t>{8});
  EXPECT_TRUE(unwelcomed->binaries().empty());
  // Both JPEG viewers of the display were handed the streamer's own bytes, not copies.
  ASSERT_EQ(jpeg->binaries().size(), 1u);
  ASSERT_EQ(otherJpeg->binaries().size(), 1u);
  // Compares addresses, since a copy would have equal contents.
  EXPECT_EQ(jpeg->binaries()[0].get(), &picture->bytes());
  EXPECT_EQ(otherJpeg->binaries()[0].get(), &picture->bytes());
}

// No handler is set here, so key frames are asked for only through what a delivery returns. One
// viewer acknowledges promptly, one falls silent and one joins late, all on the same feed.
TEST(FrameDelivery, AStalledViewerAsksForOneKeyFrameWhenItHasRoomAgainAndThePromptOneGetsEveryFrame) {
  ServerFixture fixture;
  fixture.openToAll();
  auto prompt = fixture.welcomed(kAppHello, 2, "192.0.2.10:50000");
  auto silent = fixture.welcomed(kAppHello, 2, "192.0.2.11:50000");
  // Welcomed now but watching only from frame 22 on, so earlier frames pass it by.
  auto late = fixture.welcomed(kAppHello, 2, "192.0.2.12:50000");
  ASSERT_TRUE(fixture.watch(*prompt, kVirtual));
  ASSERT_TRUE(fixture.watch(*silent, kVirtual));
  // Delivers one frame and then acknowledges it for the viewers that keep up. The silent one is
  // left out on purpose, so its window fills.
  auto deliver = [&](std::uint64_t seq, bool keyframe) {
    bool wanted = fixture.deliver(makeFrame(seq, FrameHeader::Codec::h264, keyframe), kVirtual, StreamFeed::h264);
    for (auto* viewer : {prompt.get(), late.get()}) {
      const auto received = viewer->frameSeqs();
      // Acknowledges only a frame that arrived: the late viewer has none at first, and skips some
      // later.
      if (received.empty() || received.back() != seq) continue;
      viewer->receive(ack(seq));
      EXPECT_TRUE(fixture.settle(*viewer));
    }
    return wanted;
  };

  EXPECT_FALSE(deliver(1, true));
  for (std::uint64_t seq = 2; seq <= 4; ++seq) EXPECT_FALSE(deliver(seq, false));
  // The silent viewer's window is full: it skips and is owed a key frame, which it could not take yet.
  for (std::uint64_t seq = 5; seq <= 20; ++seq) EXPECT_FALSE(deliver(seq, false)) << seq;
  // Empties the silent viewer's window of frames 1 to 4; the request it is owed comes with the
  // next delivery.
  silent->receive(ack(4));
  ASSERT_TRUE(fixture.settle(*silent));
  EXPECT_TRUE(deliver(21, false));
  // A newcomer asks for its own first key frame even while another viewer's request is under way.
  ASSERT_TRUE(fixture.watch(*late, kVirtual));
  // The silent viewer's request was already reported at frame 21, so this answer is due to the
  // newcomer alone.
  EXPECT_TRUE(deliver(22, false));
  // Both have asked by now and wait for key frame 24, so neither asks again.
  EXPECT_FALSE(deliver(23, false));
  EXPECT_FALSE(deliver(24, true));
  EXPECT_FALSE(deliver(25, false));

  std::vector<std::uint64_t> everyFrame(25);
  std::iota(everyFrame.begin(), everyFrame.end(), 1);
  EXPECT_EQ(prompt->frameSeqs(), everyFrame);
  // Frames 5 to 20 found the window full; 21 to 23 had room but were of no use before the key
  // frame.
  EXPECT_EQ(silent->frameSeqs(), (std::vector<std::uint64_t>{1, 2, 3, 4, 24, 25}));
  EXPECT_EQ(late->frameSeqs(), (std::vector<std::uint64_t>{24, 25}));
}

// The two answers start as the opposite of what is expected, so a delivery that never ran cannot
// pass.
struct StreamerOutcome {
  std::vector<ClientSummary> h264Watchers, jpegWatchers;
  bool firstWanted = false, keyWanted = true;
  // Starts true and is only ever lowered, so one resumption on another executor stays visible to
  // the end.
  bool stayedOnMain = true;
  // Set last, once the other fields are complete.
  bool done = false;
};

// What a streamer on the main actor does: asks for watchers, then delivers a frame that is not a key frame and a
// key frame.
Task<void> actLikeAStreamer(ViewerServerServices& services, MainActor& mainActor, StreamerOutcome& outcome) {
  outcome.h264Watchers = co_await services.watchers(kVirtual, StreamFeed::h264);
  // Checked after an await, because the server's work may finish elsewhere and the streamer must
  // still continue on the main actor.
  outcome.stayedOnMain = outcome.stayedOnMain && mainActor.isCurrent();
  outcome.jpegWatchers = co_await services.watchers(kVirtual, StreamFeed::jpeg);
  // The viewer has had no key frame yet, so this one is withheld and answered with a request.
  auto first = makeFrame(1, FrameHeader::Codec::h264, false);
  outcome.firstWanted =
      co_await services.deliverFrame(first, *decodeFrameHeader(first->message()), kVirtual, StreamFeed::h264);
  outcome.stayedOnMain = outcome.stayedOnMain && mainActor.isCurrent();
  // Meets that request, so its own delivery wants nothing more.
  auto key = makeFrame(2, FrameHeader::Codec::h264, true);
  outcome.keyWanted =
      co_await services.deliverFrame(key, *decodeFrameHeader(key->message()), kVirtual, StreamFeed::h264);
  outcome.stayedOnMain = outcome.stayedOnMain && mainActor.isCurrent();
  outcome.done = true;
}

TEST(FrameDelivery, StreamersAwaitTheServerAndResumeOnTheirOwnExecutor) {
  ServerFixture fixture;
  fixture.openToAll();
  auto app = fixture.welcomed(kAppHello, 2);
  ASSERT_TRUE(fixture.watch(*app, kVirtual));
  ViewerServerServices& services = *fixture.server;
  auto& mainActor = fixture.environment.env().mainActor;

  StreamerOutcome outcome;
  // Nothing joins the detached task; the test learns of its end from outcome.done alone.
  spawnDetached(mainActor.executor(), actLikeAStreamer(services, mainActor, outcome), "streamer");
  ASSERT_TRUE(fixture.waitFor([&] { return outcome.done; }));

  ASSERT_EQ(outcome.h264Watchers.size(), 1u);
  EXPECT_EQ(outcome.h264Watchers[0].id, app->id());
  EXPECT_EQ(outcome.h264Watchers[0].watching, kVirtual);
  // The app watches this display too, but takes h264, so it must not count as a watcher of the
  // JPEG feed.
  EXPECT_TRUE(outcome.jpegWatchers.empty());
  EXPECT_TRUE(outcome.firstWanted);
  EXPECT_FALSE(outcome.keyWanted);
  EXPECT_TRUE(outcome.stayedOnMain);
  // Frame 1 was withheld for good, not held back and sent after the key frame.
  EXPECT_EQ(app->frameSeqs(), std::vector<std::uint64_t>{2});
}

}  // namespace
}  // namespace jx
