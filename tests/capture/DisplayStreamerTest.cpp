// The display streamer with a fake encoder and the viewer-server double: frame headers and shared messages, the
// numbering of delivered frames, which pictures are forced to key frames, the last picture encoded again for a key
// frame asked for while no new picture comes (on the virtual clock), newest-only JPEG queues behind a slow server,
// failing encoder factories, moves between captures and what a stop leaves behind.

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "capture/DisplayStreamer.h"
#include "capture/StreamingTestSupport.h"
#include "capture/ViewerServerDouble.h"
#include "fakes/FakeScreenCapture.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Codec = FrameHeader::Codec;

class DisplayStreamerTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  test::FakeScreenCapture service;
  X11ScreenCaptureAccess access;
  std::shared_ptr<DisplayCapture> capture = makeCapture();
  std::shared_ptr<test::ViewerServerDouble> server =
      std::make_shared<test::ViewerServerDouble>(environment.env().pool, environment.clock());
  test::FakeEncoderMaker encoders;
  const Uuid display = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  Clock::TimePoint start = environment.clock().now();

  // A timer the clock fires has done its work on the capture queue before time moves on.
  DisplayStreamerTest() {
    environment.clock().setSettle([this] {
      environment.mainActor().runUntilIdle();
      settleCaptureQueue();
    });
  }

  std::shared_ptr<DisplayCapture> makeCapture(std::int64_t frameRate = 30) {
    return DisplayCapture::create(environment.env(), service, access, 1, 1,
                                  CaptureConfiguration{.frameRate = frameRate});
  }
  std::shared_ptr<DisplayStreamer> makeStreamer(StreamFeed feed) {
    auto streamer =
        DisplayStreamer::create(environment.env(), display, feed, capture, server, encoders.factory(headerCodec(feed)));
    streamer->start();
    return streamer;
  }
  // A picture presented `at` after the test's start, its first byte `mark`.
  static media::PixelBufferRef picture(Clock::TimePoint at, std::uint8_t mark = 0, int width = 64, int height = 48) {
    auto buffer = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
    buffer->plane(0)[0] = mark;
    buffer->setPresentationTime(at);
    return buffer;
  }
  media::PixelBufferRef pictureAt(std::chrono::milliseconds at, std::uint8_t mark = 0, int width = 64,
                                  int height = 48) {
    return picture(start + at, mark, width, height);
  }
  // Hands a picture over as the capture would and waits until the server has had `deliveries` frames in all.
  void feedAndWait(DisplayStreamer& streamer, const media::PixelBufferRef& frame, std::size_t deliveries) {
    streamer.didOutput(*capture, frame);
    ASSERT_TRUE(eventually([&] { return server->deliveryCount() >= deliveries; })) << "delivery " << deliveries;
  }
  std::vector<std::uint64_t> seqs() const {
    std::vector<std::uint64_t> numbers;
    for (const auto& delivery : server->deliveries()) numbers.push_back(delivery.header.seq);
    return numbers;
  }
  // The fake encoder's picture number of each delivered frame.
  std::vector<int> pictureNumbers() const {
    std::vector<int> numbers;
    for (const auto& delivery : server->deliveries()) numbers.push_back(delivery.frame->payload()[0]);
    return numbers;
  }
  static std::vector<std::uint64_t> seqsOf(const std::vector<SharedFrame>& frames) {
    std::vector<std::uint64_t> numbers;
    for (const auto& frame : frames) numbers.push_back(decodeFrameHeader(frame->message())->seq);
    return numbers;
  }
  // A picture captured now on the virtual clock.
  media::PixelBufferRef pictureNow(std::uint8_t mark = 0) { return picture(environment.clock().now(), mark); }
  // Whatever was posted to the capture queue before this has run (a repeat included).
  void settleCaptureQueue() {
    test::runOn(capture->queue(), [] { return 0; });
  }
};

// Keeps a serial queue busy until it goes, so that work posted meanwhile waits.
class QueueHold {
 public:
  explicit QueueHold(const Executor& queue) {
    auto entered = std::make_shared<std::promise<void>>();
    auto started = entered->get_future();
    asio::post(queue, [entered, released = released_->get_future().share()] {
      entered->set_value();
      released.wait();
    });
    started.wait();
  }
  ~QueueHold() { released_->set_value(); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
};

TEST_F(DisplayStreamerTest, EachFeedFramesItsPicturesWithHeaderSeqFromOneAndTheCaptureWallTime) {
  struct Case {
    StreamFeed feed;
    Codec codec;
  };
  const std::uint64_t wallMicros = environment.clock().wallMicros();
  for (const Case& testCase : {Case{StreamFeed::h264, Codec::h264}, Case{StreamFeed::hevc, Codec::hevc},
                               Case{StreamFeed::jpeg, Codec::jpeg}, Case{StreamFeed::mjpeg, Codec::jpeg}}) {
    SCOPED_TRACE(rawValue(testCase.feed));
    server = std::make_shared<test::ViewerServerDouble>(environment.env().pool, environment.clock());
    const Uuid viewer = server->addViewer(display, testCase.feed, true);
    auto streamer = makeStreamer(testCase.feed);
    // Captured 5 ms and 1 ms ago, then a picture stamped in the future, which counts as captured now.
    feedAndWait(*streamer, picture(start - 5ms, 0x11), 1);
    feedAndWait(*streamer, picture(start - 1ms, 0x22), 2);
    feedAndWait(*streamer, picture(start + 1s, 0x33), 3);
    streamer->stop();

    const auto deliveries = server->deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    const std::uint64_t expectedTimes[] = {wallMicros - 5000, wallMicros - 1000, wallMicros};
    const std::uint8_t marks[] = {0x11, 0x22, 0x33};
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& delivery = deliveries[i];
      EXPECT_EQ(delivery.header.codec, testCase.codec);
      EXPECT_EQ(delivery.header.seq, i + 1);
      EXPECT_EQ(delivery.header.timestampMicros, expectedTimes[i]);
      EXPECT_EQ(delivery.header.width, 64u);
      EXPECT_EQ(delivery.header.height, 48u);
      // Video: the first picture of the encoder is its key frame; every JPEG picture stands alone.
      EXPECT_EQ(delivery.header.isKeyframe, i == 0 || testCase.codec == Codec::jpeg);
      // The message is the header's 28 bytes in front of the encoder's payload.
      EXPECT_EQ(decodeFrameHeader(delivery.frame->message()), delivery.header);
      EXPECT_EQ(std::vector<std::uint8_t>(delivery.frame->payload().begin(), delivery.frame->payload().end()),
                (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1), marks[i]}));
    }
    // The viewer got the very buffers that were delivered.
    const auto received = server->received(viewer);
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].get(), deliveries[i].frame.get());
  }
}

TEST_F(DisplayStreamerTest, KeyFramesComeFirstAfterARequestAndAfterASizeChangeAndStaleFramesAreDropped) {
  server->addViewer(display, StreamFeed::h264, true);
  auto streamer = makeStreamer(StreamFeed::h264);
  std::size_t delivered = 0;
  auto step = [&](std::chrono::milliseconds at, int width = 64) {
    feedAndWait(*streamer, pictureAt(at, 0, width, 48), ++delivered);
  };
  step(10ms);
  step(20ms);
  // The same presentation time again, and an earlier one: neither reaches the encoder.
  streamer->didOutput(*capture, pictureAt(20ms));
  streamer->didOutput(*capture, pictureAt(15ms));
  streamer->requestKeyframe();
  step(30ms);
  step(40ms);
  ASSERT_EQ(encoders.made().size(), 1u);
  auto first = encoders.last();
  EXPECT_EQ(first->forced(), (std::vector<bool>{true, false, true, false}));

  // Another size: the old encoder ends, a new one starts with a key frame.
  step(50ms, 32);
  step(60ms, 32);
  ASSERT_EQ(encoders.made().size(), 2u);
  EXPECT_EQ(first->invalidations(), 1);
  EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, false}));
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(server->deliveries().back().header.width, 32u);
  streamer->stop();
  EXPECT_EQ(encoders.last()->invalidations(), 1);
}

TEST_F(DisplayStreamerTest, ATrueAnswerForcesExactlyTheNextPicture) {
  // A viewer that does not acknowledge: its window of 4 fills and the fifth frame is skipped; it is owed a key frame
  // but asks for it only once its window has room again.
  const Uuid viewer = server->addViewer(display, StreamFeed::h264);
  auto streamer = makeStreamer(StreamFeed::h264);
  for (int i = 1; i <= 5; ++i) feedAndWait(*streamer, pictureAt(i * 10ms), i);
  EXPECT_FALSE(streamer->keyframeRequested());
  server->ack(viewer, 4);
  feedAndWait(*streamer, pictureAt(60ms), 6);
  ASSERT_TRUE(eventually([&] { return streamer->keyframeRequested(); }));
  for (int i = 7; i <= 9; ++i) feedAndWait(*streamer, pictureAt(i * 10ms), i);

  EXPECT_EQ(encoders.last()->forced(),
            (std::vector<bool>{true, false, false, false, false, false, true, false, false}));
  std::vector<bool> answers;
  for (const auto& delivery : server->deliveries()) answers.push_back(delivery.keyframeWanted);
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false, false, true, false, false, false}));
  EXPECT_EQ(seqsOf(server->received(viewer)), (std::vector<std::uint64_t>{1, 2, 3, 4, 7, 8, 9}));
  EXPECT_FALSE(streamer->keyframeRequested());
  streamer->stop();
}

TEST_F(DisplayStreamerTest, OnAStillScreenAnAskEncodesTheLastPictureAgainOnceAsAKeyFrameAndAsksTogetherShareIt) {
  for (StreamFeed feed : allStreamFeeds) {
    SCOPED_TRACE(rawValue(feed));
    server = std::make_shared<test::ViewerServerDouble>(environment.env().pool, environment.clock());
    const Uuid viewer = server->addViewer(display, feed, true);
    auto streamer = makeStreamer(feed);
    const std::size_t encodersBefore = encoders.made().size();
    feedAndWait(*streamer, pictureNow(0x51), 1);
    // The capture delivers nothing more: the screen stays as it is.
    environment.clock().advance(1s);
    {
      // Two asks while the capture queue is busy with something else: one repeat serves both.
      QueueHold busy(capture->queue());
      streamer->requestKeyframe();
      streamer->requestKeyframe();
    }
    ASSERT_TRUE(eventually([&] { return server->deliveryCount() == 2; }));
    settleCaptureQueue();
    auto encoded = encoders.last()->encoded();
    ASSERT_EQ(encoded.size(), 2u);
    EXPECT_TRUE(encoded[1].forced);
    // Stamped now: encoders and viewers see times that only grow.
    EXPECT_EQ(encoded[1].presentationTime, environment.clock().now());
    auto deliveries = server->deliveries();
    EXPECT_EQ(deliveries[1].frame->payload()[1], 0x51) << "not the last picture";
    EXPECT_TRUE(deliveries[1].header.isKeyframe);
    EXPECT_EQ(deliveries[1].header.seq, 2u);
    EXPECT_EQ(deliveries[1].header.timestampMicros, deliveries[0].header.timestampMicros + 1'000'000);
    EXPECT_EQ(server->receivedCount(viewer), 2u);
    EXPECT_FALSE(streamer->keyframeRequested());

    // A later ask gets a repeat of its own, later again though the clock stands.
    streamer->requestKeyframe();
    ASSERT_TRUE(eventually([&] { return server->deliveryCount() == 3; }));
    settleCaptureQueue();
    encoded = encoders.last()->encoded();
    ASSERT_EQ(encoded.size(), 3u);
    EXPECT_GT(encoded[2].presentationTime, encoded[1].presentationTime);
    EXPECT_EQ(server->deliveries()[2].header.seq, 3u);
    EXPECT_EQ(encoders.made().size(), encodersBefore + 1) << "the encoder stays";
    streamer->stop();
  }
}

TEST_F(DisplayStreamerTest, OnAMovingScreenThePictureThatComesAnswersTheAskAndNothingIsRepeated) {
  for (StreamFeed feed : {StreamFeed::h264, StreamFeed::jpeg}) {
    SCOPED_TRACE(rawValue(feed));
    server = std::make_shared<test::ViewerServerDouble>(environment.env().pool, environment.clock());
    server->addViewer(display, feed, true);
    auto streamer = makeStreamer(feed);
    feedAndWait(*streamer, pictureNow(), 1);
    // Pictures come every 33 ms (the capture's 30 fps); the ask falls between two of them.
    environment.clock().advance(10ms);
    streamer->requestKeyframe();
    environment.clock().advance(23ms);
    feedAndWait(*streamer, pictureNow(), 2);
    for (int i = 3; i <= 5; ++i) {
      environment.clock().advance(33ms);
      feedAndWait(*streamer, pictureNow(), i);
    }
    // Then the screen stops: still nothing more than the pictures.
    environment.clock().advance(1s);
    settleCaptureQueue();
    EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(server->deliveryCount(), 5u);
    streamer->stop();
  }
}

TEST_F(DisplayStreamerTest, AnAskRightAfterAPictureWaitsUntilTheScreenIsStillAfterTheLastOne) {
  server->addViewer(display, StreamFeed::h264, true);
  auto streamer = makeStreamer(StreamFeed::h264);
  const Clock::TimePoint first = environment.clock().now();
  feedAndWait(*streamer, pictureNow(), 1);
  streamer->requestKeyframe();
  // Still only once no picture came for one and a half frame intervals (50 ms at 30 fps).
  environment.clock().advance(33ms);
  feedAndWait(*streamer, pictureNow(), 2);
  environment.clock().advance(7ms);
  // Asked again after that picture answered the first ask; the repeat armed by the first waits on.
  streamer->requestKeyframe();
  environment.clock().advance(30ms);
  settleCaptureQueue();
  EXPECT_EQ(encoders.last()->encoded().size(), 2u) << "repeated while the screen may still move";
  environment.clock().advance(20ms);
  ASSERT_TRUE(eventually([&] { return server->deliveryCount() == 3; }));
  settleCaptureQueue();
  const auto encoded = encoders.last()->encoded();
  ASSERT_EQ(encoded.size(), 3u);
  EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, true, true}));
  EXPECT_GE(encoded[2].presentationTime, first + 33ms + 50ms - 1ms);

  // An ask whose repeat has not come when the streamer stops gets nothing.
  feedAndWait(*streamer, pictureNow(), 4);
  streamer->requestKeyframe();
  streamer->stop();
  environment.clock().advance(1s);
  settleCaptureQueue();
  EXPECT_EQ(encoders.last()->encoded().size(), 4u);
  EXPECT_EQ(server->deliveryCount(), 4u);
}

TEST_F(DisplayStreamerTest, BehindASlowServerJPEGKeepsOnlyTheNewestFrameAndVideoKeepsAll) {
  struct Case {
    StreamFeed feed;
    std::vector<int> delivered;  // picture numbers, in order
  };
  for (const Case& testCase : {Case{StreamFeed::jpeg, {1, 5, 6}}, Case{StreamFeed::mjpeg, {1, 5, 6}},
                               Case{StreamFeed::h264, {1, 2, 3, 4, 5, 6}}}) {
    SCOPED_TRACE(rawValue(testCase.feed));
    server = std::make_shared<test::ViewerServerDouble>(environment.env().pool, environment.clock());
    server->addViewer(display, testCase.feed, true);
    auto streamer = makeStreamer(testCase.feed);
    server->holdDeliveries();
    streamer->didOutput(*capture, pictureAt(10ms));
    ASSERT_TRUE(eventually([&] { return server->arrivedDeliveries() == 1; }));
    // Encoded while the first delivery waits for the network.
    for (int i = 2; i <= 5; ++i) streamer->didOutput(*capture, pictureAt(i * 10ms));
    server->letDeliveriesGo();
    const std::size_t beforeLast = testCase.delivered.size() - 1;
    ASSERT_TRUE(eventually([&] { return server->deliveryCount() == beforeLast; }));
    feedAndWait(*streamer, pictureAt(60ms), beforeLast + 1);
    streamer->stop();

    EXPECT_EQ(pictureNumbers(), testCase.delivered);
    // Discarded frames take no number.
    std::vector<std::uint64_t> expectedSeqs(testCase.delivered.size());
    std::iota(expectedSeqs.begin(), expectedSeqs.end(), 1);
    EXPECT_EQ(seqs(), expectedSeqs);
  }
}

TEST_F(DisplayStreamerTest, AFailingFactoryIsLoggedForEachPictureAndTriedAgain) {
  server->addViewer(display, StreamFeed::jpeg, true);
  auto streamer = makeStreamer(StreamFeed::jpeg);
  const std::string failure = "Couldn't start video streaming. Try again. Technical details: JPEG encoder error -12.";
  encoders.setFailure(failure);
  {
    test::LogCapture log;
    for (int i = 1; i <= 3; ++i) streamer->didOutput(*capture, pictureAt(i * 10ms));
    EXPECT_EQ(encoders.calls(), 3);
    int logged = 0;
    for (const auto& line : log.lines())
      if (line.find(failure) != std::string::npos) ++logged;
    EXPECT_EQ(logged, 3);
  }
  encoders.setFailure(std::nullopt);
  feedAndWait(*streamer, pictureAt(40ms), 1);
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true}));
  streamer->stop();
}

TEST_F(DisplayStreamerTest, AMoveKeepsTheEncoderAndDropsFramesNoLaterThanTheLast) {
  server->addViewer(display, StreamFeed::h264, true);
  auto streamer = makeStreamer(StreamFeed::h264);
  feedAndWait(*streamer, pictureAt(10ms), 1);
  auto other = makeCapture(60);
  streamer->move(other);
  EXPECT_EQ(streamer->capture(), other);
  // The old capture's late picture is not newer than what came already.
  streamer->didOutput(*capture, pictureAt(10ms));
  streamer->didOutput(*other, pictureAt(20ms));
  ASSERT_TRUE(eventually([&] { return server->deliveryCount() == 2; }));
  EXPECT_EQ(encoders.made().size(), 1u);
  EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, false}));
  streamer->stop();
}

TEST_F(DisplayStreamerTest, AfterAStopNothingWaitingIsDeliveredAndTheEncoderIsInvalidatedOnce) {
  server->addViewer(display, StreamFeed::h264, true);
  auto streamer = makeStreamer(StreamFeed::h264);
  server->holdDeliveries();
  for (int i = 1; i <= 3; ++i) streamer->didOutput(*capture, pictureAt(i * 10ms));
  ASSERT_TRUE(eventually([&] { return server->arrivedDeliveries() == 1; }));
  auto encoder = encoders.last();
  std::weak_ptr<DisplayStreamer> weak = streamer;
  streamer->stop();
  streamer.reset();
  server->letDeliveriesGo();
  // The delivery under way completes; then nothing holds the streamer, the capture included.
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(server->deliveryCount(), 1u);
  EXPECT_EQ(pictureNumbers(), (std::vector<int>{1}));
  EXPECT_EQ(encoder->invalidations(), 1);
  // Nothing more comes, even from the pictures the encoder had made.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->arrivedDeliveries(), 1);
}

}  // namespace
}  // namespace jx
