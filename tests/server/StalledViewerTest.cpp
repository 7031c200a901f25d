// Two app viewers of one display in one feed, through the real viewer server over WebSockets on loopback and a display
// streamer with the real H.264 encoder, 10 s on the virtual clock: an ordinary viewer beside one that stops
// acknowledging, or stops reading, for most of the run. The ordinary viewer gets the key frames it would get alone
// and at most one more each time the stalled viewer's window reopens; the stalled viewer resumes at a key frame every
// time.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ServerOverWebSocket.h"
#include "capture/DisplayCapture.h"
#include "capture/DisplayStreamer.h"
#include "capture/StreamCoordinator.h"
#include "fakes/FakeScreenCapture.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "protocol/ClientMessage.h"
#include "support/RawViewer.h"
#include "support/media/SyntheticPictures.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;
using test::kVirtual;
using test::ServerOverWebSocket;
using test::TestViewer;

constexpr int kPictureWidth = 320;
constexpr int kPictureHeight = 180;
constexpr auto kFrameInterval = 33'333us;
// 10 s at 30 frames a second.
constexpr std::uint64_t kRunFrames = 300;
// The stalled viewer takes and acknowledges the frames up to this one, then nothing until kResumesAfter.
constexpr std::uint64_t kStallsAfter = 30;
constexpr std::uint64_t kResumesAfter = 240;
// What the viewer that stops reading asks of its socket: the server's sends back up behind it at once.
constexpr int kUnreadReceiveBufferBytes = 4096;

// A viewer that stops for a while: it takes and acknowledges frames only when the test says so.
class StallingViewer {
 public:
  virtual ~StallingViewer() = default;
  // Waits until `count` frames have arrived, the last of them `seq`, acknowledges it and waits until the server has
  // taken the acknowledgement.
  virtual bool receiveAndAcknowledge(std::uint64_t seq, std::size_t count) = 0;
  // The headers of the frames it has taken, in order.
  virtual std::vector<FrameHeader> received() const = 0;
  // Bytes the server's end has sent it that it has not taken; none when it reads all the time.
  virtual std::optional<std::size_t> bytesWaitingAtServer() const { return std::nullopt; }
  virtual int decodeFailures() const { return 0; }
};

// Reads and decodes every frame as it comes, but acknowledges only when told.
class SilentTestViewer final : public StallingViewer {
 public:
  explicit SilentTestViewer(ServerOverWebSocket& live) {
    TestViewer::Options options;
    options.name = "Stalled";
    options.acknowledges = false;
    viewer_ = live.viewer(options);
  }
  bool watch() {
    if (!viewer_) return false;
    auto welcome = viewer_->hello();
    auto watching = welcome ? viewer_->watch(kVirtual) : std::nullopt;
    return watching && watching->as<ServerMessage::Watching>();
  }
  bool receiveAndAcknowledge(std::uint64_t seq, std::size_t count) override {
    if (!viewer_->waitForFrames(count) || viewer_->frames()[count - 1].header.seq != seq) return false;
    viewer_->ack(seq);
    return viewer_->settle();
  }
  std::vector<FrameHeader> received() const override {
    std::vector<FrameHeader> headers;
    for (const auto& frame : viewer_->frames()) headers.push_back(frame.header);
    return headers;
  }
  int decodeFailures() const override { return viewer_->decodeFailures(); }

 private:
  std::unique_ptr<TestViewer> viewer_;
};

// A WebSocket of its own with a small receive buffer, read only when the test says so.
class UnreadSocketViewer final : public StallingViewer {
 public:
  explicit UnreadSocketViewer(std::uint16_t port) : viewer_(port, kUnreadReceiveBufferBytes) {}

  bool watch() {
    ClientMessage::Hello hello;
    hello.kind = ClientKind::ios;
    hello.name = "Stalled";
    hello.codecs = {std::string(JXProtocol::codecH264)};
    return viewer_.watch(hello, kVirtual, keep()).has_value();
  }
  bool receiveAndAcknowledge(std::uint64_t seq, std::size_t count) override {
    while (received_.size() < count)
      if (!viewer_.readMessage(keep())) return false;
    if (received_[count - 1].seq != seq) return false;
    viewer_.send(ClientMessage::Ack{seq});
    // Messages are handled in order: once the ping is answered the acknowledgement has been taken.
    const std::uint64_t mark = 700'000 + seq;
    viewer_.send(ClientMessage::Ping{mark});
    const auto pong = viewer_.awaitText(
        [&](const ServerMessage& message) {
          auto* pong = message.as<ServerMessage::Pong>();
          return pong && pong->sent == mark;
        },
        keep());
    return pong.has_value();
  }
  std::vector<FrameHeader> received() const override { return received_; }
  std::optional<std::size_t> bytesWaitingAtServer() const override {
    auto queues = viewer_.client().serverQueues();
    return queues ? std::optional(queues->unacknowledged) : std::nullopt;
  }

 private:
  // Keeps each frame's header as it arrives.
  test::RawViewer::OnFrame keep() {
    return [this](const FrameHeader& header, std::span<const std::uint8_t>) { received_.push_back(header); };
  }

  test::RawViewer viewer_;
  std::vector<FrameHeader> received_;
};

enum class Neighbour { none, stopsAcknowledging, stopsReading };

struct StallOutcome {
  std::vector<FrameHeader> ordinary;
  int ordinaryDecodeFailures = 0;
  // The frames the server sent the stalled viewer, by its own record, and what the viewer took.
  std::vector<std::uint64_t> sentToStalled;
  std::vector<FrameHeader> stalledReceived;
  int stalledDecodeFailures = 0;
  // Bytes sent to the stalled viewer while it stopped, and those still at the server's end when it resumed.
  std::size_t bytesSentWhileStopped = 0;
  std::optional<std::size_t> bytesWaitingWhenResumed;
};

// One display streamed in h264 by a streamer whose pictures the test hands over one at a time on the virtual clock,
// each delivered to the viewers before the next.
class StalledNeighbourRun {
 public:
  StalledNeighbourRun() {
    auto video = StreamEncoderMakers::standard(live_.environment().clock()).video;
    VideoEncoderSettings settings;
    settings.frameRate = 30;
    streamer_ = DisplayStreamer::create(live_.environment().env(), kVirtual, StreamFeed::h264, capture_,
                                        live_.server().shared_from_this(),
                                        [video, settings](std::int64_t width, std::int64_t height) {
                                          return video(FrameHeader::Codec::h264, width, height, settings, {});
                                        });
    streamer_->start();
  }
  ~StalledNeighbourRun() { streamer_->stop(); }

  StallOutcome run(Neighbour neighbour) {
    StallOutcome outcome;
    TestViewer::Options options;
    options.name = "Ordinary";
    ordinary_ = live_.viewer(options);
    if (!ordinary_ || !ordinary_->hello() || !ordinary_->watch(kVirtual)) {
      ADD_FAILURE() << "the ordinary viewer does not watch";
      return outcome;
    }
    if (!startNeighbour(neighbour)) {
      ADD_FAILURE() << "the stalled viewer does not watch";
      return outcome;
    }
    for (std::uint64_t seq = 1; seq <= kRunFrames; ++seq)
      if (!step(seq, outcome)) {
        ADD_FAILURE() << "frame " << seq << " did not get through";
        return outcome;
      }
    for (const auto& frame : ordinary_->frames()) outcome.ordinary.push_back(frame.header);
    outcome.ordinaryDecodeFailures = ordinary_->decodeFailures();
    if (stalled_) {
      outcome.stalledReceived = stalled_->received();
      outcome.stalledDecodeFailures = stalled_->decodeFailures();
    }
    return outcome;
  }

 private:
  bool startNeighbour(Neighbour neighbour) {
    if (neighbour == Neighbour::stopsAcknowledging) {
      auto viewer = std::make_unique<SilentTestViewer>(live_);
      if (!viewer->watch()) return false;
      stalled_ = std::move(viewer);
    } else if (neighbour == Neighbour::stopsReading) {
      auto viewer = std::make_unique<UnreadSocketViewer>(live_.port());
      if (!viewer->watch()) return false;
      stalled_ = std::move(viewer);
    }
    for (const auto& client : live_.clients())
      (client.summary.name == "Stalled" ? stalledId_ : ordinaryId_) = client.summary.id;
    return ordinaryId_ && (!stalled_ || stalledId_);
  }

  // Hands picture `seq` over and waits until it has gone out, the ordinary viewer's acknowledgement has been taken and
  // the stalled viewer has taken what the phase of its stall says.
  bool step(std::uint64_t seq, StallOutcome& outcome) {
    auto& clock = live_.environment().clock();
    clock.advance(kFrameInterval);
    auto picture = pictures_[seq % pictures_.size()];
    picture->setPresentationTime(clock.now());
    streamer_->didOutput(*capture_, picture);
    if (!ordinary_->waitForFrames(seq) || !ordinary_->settle()) return false;
    if (!stalled_) return true;
    // The server is done with this frame: its record says whether the stalled viewer was sent it.
    const auto record = live_.client(*stalledId_);
    if (!record) return false;
    const bool sent = !record->inFlight.empty() && record->inFlight.back().seq == seq;
    if (sent) outcome.sentToStalled.push_back(seq);
    const bool stopped = seq > kStallsAfter && seq <= kResumesAfter;
    if (sent && stopped) outcome.bytesSentWhileStopped += ordinary_->frames()[seq - 1].bytes;
    if (seq == kResumesAfter) {
      outcome.bytesWaitingWhenResumed = stalled_->bytesWaitingAtServer();
      if (outcome.sentToStalled.empty()) return false;
      return stalled_->receiveAndAcknowledge(outcome.sentToStalled.back(), outcome.sentToStalled.size());
    }
    return !sent || stopped || stalled_->receiveAndAcknowledge(seq, outcome.sentToStalled.size());
  }

  ServerOverWebSocket live_{{.requiresPairing = false}};
  test::FakeScreenCapture service_;
  X11ScreenCaptureAccess access_;
  std::shared_ptr<DisplayCapture> capture_ =
      DisplayCapture::create(live_.environment().env(), service_, access_, 1, 1, CaptureConfiguration{.frameRate = 30});
  std::shared_ptr<DisplayStreamer> streamer_;
  // Moving blocks with a little noise, made once: each picture differs from the one before.
  std::vector<std::shared_ptr<media::PixelBuffer>> pictures_ = [] {
    std::vector<std::shared_ptr<media::PixelBuffer>> made;
    for (int index = 0; index < 8; ++index)
      made.push_back(test::syntheticPicture(index, kPictureWidth, kPictureHeight));
    return made;
  }();
  std::unique_ptr<TestViewer> ordinary_;
  std::unique_ptr<StallingViewer> stalled_;
  std::optional<Uuid> ordinaryId_;
  std::optional<Uuid> stalledId_;
};

int keyframesIn(const std::vector<FrameHeader>& frames) {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.isKeyframe; }));
}

// Runs of consecutive frame numbers: the first starts when the viewer joins, each later one when its window reopened.
int runsIn(const std::vector<std::uint64_t>& seqs) {
  int runs = 0;
  for (std::size_t i = 0; i < seqs.size(); ++i)
    if (i == 0 || seqs[i] != seqs[i - 1] + 1) ++runs;
  return runs;
}

TEST(StalledViewer, TheOrdinaryViewerKeepsTheEncodersKeyFramesAndTheStalledOneResumesAtAKeyFrameEachTime) {
  struct Case {
    const char* what;
    Neighbour neighbour;
  };
  const Case cases[] = {
      {"alone", Neighbour::none},
      {"beside a viewer that stops acknowledging", Neighbour::stopsAcknowledging},
      {"beside a viewer that stops reading", Neighbour::stopsReading},
  };
  std::optional<int> keyframesAlone;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StallOutcome outcome = StalledNeighbourRun().run(c.neighbour);

    // The ordinary viewer: every frame, in order, decoded.
    ASSERT_EQ(outcome.ordinary.size(), kRunFrames);
    for (std::size_t i = 0; i < outcome.ordinary.size(); ++i) ASSERT_EQ(outcome.ordinary[i].seq, i + 1);
    EXPECT_TRUE(outcome.ordinary.front().isKeyframe);
    EXPECT_EQ(outcome.ordinaryDecodeFailures, 0);
    const int keyframes = keyframesIn(outcome.ordinary);
    if (c.neighbour == Neighbour::none) {
      keyframesAlone = keyframes;
      // The encoder's own rhythm: a key frame at least every 2 s.
      EXPECT_GE(keyframes, 5);
      EXPECT_LE(keyframes, 6);
      continue;
    }
    ASSERT_TRUE(keyframesAlone);

    // The stalled viewer took exactly what the server sent it, and each run of frames begins with a key frame.
    std::vector<std::uint64_t> taken;
    for (const auto& header : outcome.stalledReceived) taken.push_back(header.seq);
    EXPECT_EQ(taken, outcome.sentToStalled);
    EXPECT_EQ(outcome.stalledDecodeFailures, 0);
    for (std::size_t i = 0; i < outcome.stalledReceived.size(); ++i) {
      if (i > 0 && taken[i] == taken[i - 1] + 1) continue;
      EXPECT_TRUE(outcome.stalledReceived[i].isKeyframe) << "frame " << taken[i] << " after a gap";
    }
    // Its window reopened at least once while it stopped (the time-out) and once when it resumed, and after resuming
    // it took every frame.
    const int reopenings = runsIn(outcome.sentToStalled) - 1;
    EXPECT_GE(reopenings, 2);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), kRunFrames);

    EXPECT_LE(keyframes, *keyframesAlone + reopenings)
        << keyframes << " key frames; alone " << *keyframesAlone << ", " << reopenings << " reopenings";

    if (c.neighbour == Neighbour::stopsReading) {
      // Nearly everything sent while it did not read still waited at the server's end when it resumed.
      ASSERT_TRUE(outcome.bytesWaitingWhenResumed);
      EXPECT_GT(outcome.bytesSentWhileStopped, 128u * 1024);
      EXPECT_GE(*outcome.bytesWaitingWhenResumed + 64 * 1024, outcome.bytesSentWhileStopped);
    }
  }
}

}  // namespace
}  // namespace jx
