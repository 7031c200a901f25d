// The test viewer against the real viewer server over a WebSocket listener on loopback: what it says is
// what the server understands, and what the server sends it decodes into the colours painted.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "ServerOverWebSocket.h"
#include "capture/VideoEncoder.h"
#include "platform/media/JPEGCompressor.h"
#include "support/media/SyntheticPictures.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;
using test::kScreen;
using test::kVirtual;
using test::RGBColor;
using test::ServerOverWebSocket;
using test::TestViewer;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The tests tell frames apart by the colour that comes out of the decoder, so these four must stay
// well separated: both codecs are lossy and shift the values a little.
const RGBColor kRed{200, 30, 40};
const RGBColor kGreen{40, 180, 60};
const RGBColor kBlue{30, 60, 210};
const RGBColor kYellow{230, 210, 40};

// Gives the two-colour picture the same colour twice, which makes it flat. The channels are
// reordered on the way: kRed {200, 30, 40} becomes blue 40, green 30, red 200.
std::shared_ptr<media::PixelBuffer> paint(const RGBColor& color) {
  test::BGRAColor bgra{static_cast<std::uint8_t>(color.blue), static_cast<std::uint8_t>(color.green),
                       static_cast<std::uint8_t>(color.red)};
  return test::twoColorPicture(kWidth, kHeight, bgra, bgra);
}

// The app feed's real encoder, painting flat colours.
class H264Painter {
 public:
  // Failures here are thrown because a constructor cannot use gtest's fatal assertions; the
  // exception fails the test instead.
  H264Painter() {
    auto made = VideoEncoder::create(FrameHeader::Codec::h264, kWidth, kHeight, VideoEncoderSettings{});
    if (!made) throw std::runtime_error(made.error().description());
    encoder_ = *made;
    // The callback captures this, so a painter has to stay at one address while its encoder is
    // running. It only queues the frame and wakes the waiter; paint() takes it from there.
    encoder_->setOnFrame([this](EncodedFrame frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    });
  }
  // Ends the encoder while the members its callback uses still exist. They are declared after
  // encoder_, so they are destroyed before it.
  ~H264Painter() { encoder_->invalidate(); }

  // The next frame, with its header.
  std::pair<FrameBuffer, FrameHeader> paint(const RGBColor& color, bool keyframe = false) {
    // The qualification is needed: inside the class, plain paint would find this method and not
    // the free function that makes the picture.
    encoder_->encode(jx::paint(color), std::chrono::steady_clock::now(), keyframe);
    std::unique_lock lock(mutex_);
    // The predicate covers a frame that was queued before the wait began, as well as spurious
    // wake-ups. An encoder that stays silent ends in an exception after 20 seconds and not in a
    // hung test.
    if (!changed_.wait_for(lock, 20s, [&] { return !frames_.empty(); }))
      throw std::runtime_error("the encoder gave no frame");
    // One call takes one frame, the oldest, so pictures and frames stay paired as long as the
    // encoder gives one frame for each picture.
    EncodedFrame frame = std::move(frames_.front());
    frames_.erase(frames_.begin());
    // The key frame flag is what the encoder reports, not what the caller asked for, so a test can
    // compare the two. Numbering starts at 1 because seq_ is raised before use.
    FrameHeader header{FrameHeader::Codec::h264,
                       frame.isKeyframe,
                       ++seq_,
                       JXProtocol::nowMicros(),
                       static_cast<std::uint32_t>(kWidth),
                       static_cast<std::uint32_t>(kHeight)};
    return {std::move(frame.data), header};
  }

 private:
  std::shared_ptr<VideoEncoder> encoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Filled by the encoder's callback and emptied by paint(), both under mutex_.
  std::vector<EncodedFrame> frames_;
  std::uint64_t seq_ = 0;
};

// The caller chooses the sequence number, as no state is kept between calls. Every frame is marked
// as a key frame because a JPEG decodes without the ones before it.
std::pair<FrameBuffer, FrameHeader> jpegFrame(const RGBColor& color, std::uint64_t seq) {
  auto compressor = media::JPEGCompressor::create(kWidth, kHeight);
  if (!compressor) throw std::runtime_error("no JPEG compressor");
  auto jpeg = (*compressor)->compress(*paint(color), 90);
  if (!jpeg) throw std::runtime_error("JPEG compression failed");
  FrameHeader header{FrameHeader::Codec::jpeg, true, seq, JXProtocol::nowMicros(), kWidth, kHeight};
  return {encodeFrame(header, *jpeg), header};
}

TEST(TestViewer, AppPairsWithTheCodeWatchesAndSeesEachPaintedColour) {
  ServerOverWebSocket live({.requiresPairing = true});
  auto viewer = live.viewer();
  ASSERT_TRUE(viewer);

  auto answer = viewer->hello();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->as<ServerMessage::PairingRequired>()) << answer->type();
  // A wrong code brings an error but leaves the connection usable: the right code goes over the
  // same one next.
  answer = viewer->hello("999999");
  ASSERT_TRUE(answer && answer->as<ServerMessage::Error>());
  EXPECT_EQ(answer->as<ServerMessage::Error>()->reason, "wrong pairing code");
  ASSERT_TRUE(viewer->pairWithHello("012345"));

  auto welcome = viewer->welcome();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->maxInFlight, 4);
  ASSERT_EQ(welcome->displays.size(), 2u);
  EXPECT_FALSE(welcome->displays[1].locked);  // paired: the built-in screen is open
  EXPECT_TRUE(viewer->waitFor<ServerMessage::Settings>());

  auto watching = viewer->watch(kVirtual);
  ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>()) << (watching ? watching->type() : "nothing");

  H264Painter painter;
  std::vector<std::uint64_t> sent;
  // Index of the first frame to search. It moves past everything seen after each step, so once red
  // has arrived as frame 0, green is looked for from frame 1 on.
  std::size_t from = 0;
  // Only the first picture is requested as a key frame. The later ones build on it, so their
  // colours come out right only if the viewer decodes the stream in order and without gaps.
  const std::pair<RGBColor, bool> steps[] = {{kRed, true}, {kGreen, false}, {kBlue, false}, {kYellow, false}};
  for (const auto& [color, keyframe] : steps) {
    auto [message, header] = painter.paint(color, keyframe);
    EXPECT_EQ(header.isKeyframe, keyframe);
    sent.push_back(header.seq);
    // deliver returns whether a key frame is wanted from the encoder. A viewer that keeps up from
    // the first key frame needs none.
    EXPECT_FALSE(live.deliver(std::move(message), header, kVirtual, StreamFeed::h264));
    auto seen = viewer->waitForColor(color, from);
    ASSERT_TRUE(seen) << color.text() << " never arrived; last failure: " << viewer->lastDecodeFailure();
    EXPECT_EQ(seen->header.seq, header.seq);
    EXPECT_EQ(seen->width, kWidth);
    from = viewer->frameCount();
  }
  EXPECT_EQ(viewer->decodeFailures(), 0);
  EXPECT_EQ(viewer->acknowledged(), sent);
  // The viewer notes an acknowledgement before the server has handled it, so the server's record
  // is read only after settling.
  ASSERT_TRUE(viewer->settle());
  auto record = live.client(welcome->session);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->inFlight.empty());

  // The token it was given admits it again on a new connection without the code.
  auto again = live.viewer();
  ASSERT_TRUE(again);
  auto rewelcome = again->hello(std::nullopt, viewer->token());
  ASSERT_TRUE(rewelcome && rewelcome->as<ServerMessage::Welcome>()) << (rewelcome ? rewelcome->type() : "nothing");
  // A viewer admitted by its token is not issued another one.
  EXPECT_FALSE(rewelcome->as<ServerMessage::Welcome>()->token);
}

// A browser on the JPEG feed.
const TestViewer::Options kBrowser{.kind = ClientKind::browser,
                                   .name = "",
                                   .codecs = {std::string(JXProtocol::codecJPEG)},
                                   .device = "browser-device-1"};

TEST(TestViewer, BrowserGetsJPEGFramesAndAcknowledgesEveryOne) {
  ServerOverWebSocket live({.requiresPairing = false});
  auto viewer = live.viewer(kBrowser);
  ASSERT_TRUE(viewer);
  auto answer = viewer->hello();
  ASSERT_TRUE(answer && answer->as<ServerMessage::Welcome>());
  // The browser's window is two frames, against four for the app viewer above.
  EXPECT_EQ(answer->as<ServerMessage::Welcome>()->maxInFlight, 2);
  ASSERT_TRUE(viewer->watch(kVirtual)->as<ServerMessage::Watching>());

  const RGBColor colors[] = {kBlue, kRed, kYellow, kGreen, kBlue};
  std::vector<std::uint64_t> sent;
  for (std::size_t i = 0; i < std::size(colors); ++i) {
    auto [message, header] = jpegFrame(colors[i], 100 + i);
    sent.push_back(header.seq);
    live.deliver(std::move(message), header, kVirtual, StreamFeed::jpeg);
    // A named copy: clang 14 cannot capture a structured binding.
    const auto seq = header.seq;
    auto seen = viewer->waitForFrame([&](const test::ViewerFrame& frame) { return frame.header.seq == seq; });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->centre.near(colors[i])) << seen->centre.text() << " for " << colors[i].text();
    // Its acknowledgement has reached the server: the window of two has room for the next.
    ASSERT_TRUE(viewer->settle());
  }
  EXPECT_EQ(viewer->acknowledged(), sent);
  ASSERT_TRUE(viewer->settle());
  EXPECT_TRUE(live.client(viewer->welcome()->session)->inFlight.empty());
}

// Frames go out on the connection's own I/O thread and acknowledgements come back there, to be applied by the next
// frame: delivered back to back, the viewer sees them in order, acknowledges each, and the window ends empty.
TEST(TestViewer, FramesDeliveredBackToBackArriveInOrderAndTheirAcknowledgementsEmptyTheWindow) {
  ServerOverWebSocket live({.requiresPairing = false});
  auto viewer = live.viewer(kBrowser);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->hello()->as<ServerMessage::Welcome>());
  ASSERT_TRUE(viewer->watch(kVirtual)->as<ServerMessage::Watching>());

  const RGBColor colors[] = {kBlue, kRed, kYellow, kGreen};
  // Sixty frames go out without waiting for a window of two, so some may be skipped. How many
  // depends on timing, which is why the checks below concern order and not the number received.
  for (std::uint64_t i = 0; i < 60; ++i) {
    auto [message, header] = jpegFrame(colors[i % std::size(colors)], 200 + i);
    live.deliver(std::move(message), header, kVirtual, StreamFeed::jpeg);
    if (i % 6 == 5) std::this_thread::sleep_for(5ms);  // now and then room for acknowledgements to come back
  }
  ASSERT_TRUE(viewer->settle());
  const auto frames = viewer->frames();
  std::vector<std::uint64_t> received;
  for (const auto& frame : frames) received.push_back(frame.header.seq);
  // The first two frames fit the empty window whatever the timing.
  ASSERT_GE(received.size(), 2u);
  // Sorted and without equal neighbours means strictly increasing. Gaps are allowed, since they
  // are the skipped frames.
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) &&
              std::adjacent_find(received.begin(), received.end()) == received.end())
      << "frames out of order or twice";
  EXPECT_EQ(viewer->acknowledged(), received);
  // A frame after the burst is sent: every acknowledgement was applied, the window has room.
  auto [message, header] = jpegFrame(kGreen, 300);
  live.deliver(std::move(message), header, kVirtual, StreamFeed::jpeg);
  const auto seq = header.seq;
  ASSERT_TRUE(viewer->waitForFrame([&](const test::ViewerFrame& frame) { return frame.header.seq == seq; }));
  ASSERT_TRUE(viewer->settle());
  EXPECT_TRUE(live.client(viewer->welcome()->session)->inFlight.empty());
}

TEST(TestViewer, UnacknowledgedFramesFillTheWindowUntilTheViewerAcknowledges) {
  ServerOverWebSocket live({.requiresPairing = false});
  auto viewer = live.viewer({.acknowledges = false});
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->hello()->as<ServerMessage::Welcome>());
  ASSERT_TRUE(viewer->watch(kVirtual)->as<ServerMessage::Watching>());

  H264Painter painter;
  std::vector<bool> wantsKeyframe;
  // Frames 1 to 4 fill the window of four; 5 and 6 find it full.
  for (int i = 0; i < 6; ++i) {
    auto [message, header] = painter.paint(i % 2 ? kGreen : kRed, i == 0);
    wantsKeyframe.push_back(live.deliver(std::move(message), header, kVirtual, StreamFeed::h264));
  }
  // The fifth and sixth frames are skipped; the key frame the viewer is now owed is asked for only once it has room.
  EXPECT_EQ(wantsKeyframe, (std::vector<bool>{false, false, false, false, false, false}));
  ASSERT_TRUE(viewer->waitForFrames(4));
  // Settling after the fourth frame gives a wrongly sent fifth the time to show up before the
  // count is checked.
  ASSERT_TRUE(viewer->settle());
  EXPECT_EQ(viewer->frameCount(), 4u);
  EXPECT_TRUE(viewer->acknowledged().empty());

  // Acknowledges frame 4, the last one received, which gives the window room again.
  viewer->ack(viewer->frames().back().header.seq);
  ASSERT_TRUE(viewer->settle());
  auto [skipped, skippedHeader] = painter.paint(kYellow);
  // Frame 7 has room but builds on frames 5 and 6, which the viewer never got, so deliver now asks
  // for a key frame.
  EXPECT_TRUE(live.deliver(std::move(skipped), skippedHeader, kVirtual, StreamFeed::h264));
  auto [message, header] = painter.paint(kBlue, true);
  // Frame 8 is that key frame; it settles the debt, and nothing more is asked for.
  EXPECT_FALSE(live.deliver(std::move(message), header, kVirtual, StreamFeed::h264));
  // The four frames of the first window have indexes 0 to 3, so the search starts at the first one
  // after the gap.
  auto seen = viewer->waitForColor(kBlue, 4);
  ASSERT_TRUE(seen) << viewer->lastDecodeFailure();
  EXPECT_EQ(seen->header.seq, header.seq);
  EXPECT_TRUE(seen->header.isKeyframe);
}

TEST(TestViewer, InputOfAPairedWatcherReachesTheServerAndAnUnpairedOnesDoesNot) {
  // With pairing not required, both viewers are welcomed and may watch. Input is still accepted
  // from the paired one alone.
  ServerOverWebSocket live({.requiresPairing = false});
  auto unpaired = live.viewer({.name = "unpaired"});
  auto paired = live.viewer({.name = "paired"});
  ASSERT_TRUE(unpaired && paired);
  ASSERT_TRUE(unpaired->hello()->as<ServerMessage::Welcome>());
  ASSERT_TRUE(unpaired->watch(kVirtual)->as<ServerMessage::Watching>());
  auto answer = paired->hello();
  ASSERT_TRUE(answer && answer->as<ServerMessage::Welcome>());
  // Pairs after the welcome on the open connection, where the first test sends the code with its
  // hello.
  auto pairedAnswer = paired->pair("012345");
  ASSERT_TRUE(pairedAnswer && pairedAnswer->as<ServerMessage::Paired>());
  ASSERT_TRUE(paired->watch(kScreen)->as<ServerMessage::Watching>());

  const JXProtocol::InputEvent move = JXProtocol::InputEvent::Move{0.25, 0.75};
  const JXProtocol::InputEvent key = JXProtocol::InputEvent::Key{36, true};
  // Both viewers send the same move, so only the session and display in a delivery show whose it
  // was.
  unpaired->sendInput(move);
  paired->sendInput(move);
  paired->sendInput(key);
  // Both connections are settled before the check; otherwise the unpaired viewer's input could be
  // missing merely because it was still on its way.
  ASSERT_TRUE(unpaired->settle());
  ASSERT_TRUE(paired->settle());
  const auto session = paired->welcome()->session;
  // Compares the whole list, so an extra delivery, a lost one or a changed order fails.
  EXPECT_EQ(live.inputs(), (std::vector<InputDelivery>{InputDelivery::event(session, kScreen, move),
                                                       InputDelivery::event(session, kScreen, key)}));
}

}  // namespace
}  // namespace jx
