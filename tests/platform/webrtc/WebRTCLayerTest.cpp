// The WebRTC layer's own logic: the loss-based bandwidth estimate, the playout-delay bytes and field trial, and the
// fan-out of a video source.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/webrtc/LossBasedBitrate.h"
#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/PlayoutDelayExtension.h"
#include "support/media/SyntheticPictures.h"

namespace jx::rtc {
namespace {

TEST(LossBasedBitrateTest, GrowsWithoutLossBacksOffWithMuchAndStaysWithinItsBounds) {
  LossBasedBitrate bandwidth;
  bandwidth.setBounds(2'000'000, 3'000'000, 8'000'000);
  EXPECT_EQ(bandwidth.estimate(), 3'000'000);
  // One loss-free second: a quarter more.
  EXPECT_EQ(bandwidth.update(0.0, 1.0), 3'750'000);
  // Some loss holds it.
  EXPECT_EQ(bandwidth.update(0.05, 1.0), 3'750'000);
  // 20% lost: down by half of that.
  EXPECT_EQ(bandwidth.update(0.20, 1.0), 3'375'000);
  // Never below the minimum, never above the maximum.
  for (int i = 0; i < 20; ++i) bandwidth.update(0.9, 1.0);
  EXPECT_EQ(bandwidth.estimate(), 2'000'000);
  for (int i = 0; i < 20; ++i) bandwidth.update(0.0, 1.0);
  EXPECT_EQ(bandwidth.estimate(), 8'000'000);
  // Reports that make no sense change nothing.
  EXPECT_EQ(bandwidth.update(std::nan(""), 1.0), 8'000'000);
  EXPECT_EQ(bandwidth.update(0.5, 0.0), 8'000'000);
  // New bounds: a current value replaces the estimate, none holds it within them.
  bandwidth.setBounds(1'000'000, std::nullopt, 5'000'000);
  EXPECT_EQ(bandwidth.estimate(), 5'000'000);
  bandwidth.setBounds(1'000'000, 1'500'000, 5'000'000);
  EXPECT_EQ(bandwidth.estimate(), 1'500'000);
  bandwidth.setBounds(6'000'000, std::nullopt, 4'000'000);
  EXPECT_EQ(bandwidth.maxBitrate(), 6'000'000);
  EXPECT_EQ(bandwidth.estimate(), 6'000'000);
}

TEST(PlayoutDelayTest, TrialAndWireBytes) {
  EXPECT_EQ(parsePlayoutDelayTrial("min_ms:0,max_ms:0"), (PlayoutDelay{0, 0}));
  EXPECT_EQ(parsePlayoutDelayTrial("min_ms:20,max_ms:400"), (PlayoutDelay{20, 400}));
  EXPECT_FALSE(parsePlayoutDelayTrial("min_ms:30,max_ms:10"));
  EXPECT_FALSE(parsePlayoutDelayTrial("min_ms:-1,max_ms:10"));
  EXPECT_FALSE(parsePlayoutDelayTrial("max_ms:10"));
  EXPECT_FALSE(parsePlayoutDelayTrial("min_ms:x,max_ms:10"));
  EXPECT_EQ(encodePlayoutDelay({0, 0}), (std::array<std::uint8_t, 3>{0, 0, 0}));
  // 100 ms and 1 s in 10 ms units: 0x00A and 0x064.
  EXPECT_EQ(encodePlayoutDelay({100, 1000}), (std::array<std::uint8_t, 3>{0x00, 0xA0, 0x64}));
  // Held at what 12 bits carry.
  EXPECT_EQ(encodePlayoutDelay({100000, 100000}), (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));

  initFieldTrials({{"WebRTC-ForceSendPlayoutDelay", "min_ms:0,max_ms:0"}});
  EXPECT_EQ(forcedPlayoutDelay(), (PlayoutDelay{0, 0}));
  initFieldTrials({});
  EXPECT_FALSE(forcedPlayoutDelay());
}

struct CountingSink final : VideoSink {
  std::vector<std::int64_t> times;
  void onFrame(const VideoFrame& frame) override { times.push_back(frame.timeStampNs); }
};

TEST(VideoSourceTest, EverySinkGetsEveryFrameUntilRemovedOrGone) {
  auto source = std::make_shared<VideoSource>(true);
  VideoCapturer capturer(source);
  auto first = std::make_shared<CountingSink>();
  auto second = std::make_shared<CountingSink>();
  source->addSink(first);
  source->addSink(first);
  source->addSink(second);
  EXPECT_FALSE(source->lastFrame());
  const auto picture = test::syntheticPicture(0, 16, 16);
  source->capturerDidCaptureVideoFrame(capturer, {picture, 0, 1});
  source->removeSink(second.get());
  source->capturerDidCaptureVideoFrame(capturer, {picture, 0, 2});
  first.reset();
  source->capturerDidCaptureVideoFrame(capturer, {picture, 0, 3});
  EXPECT_EQ(second->times, (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(source->lastFrame());
  EXPECT_EQ(source->lastFrame()->timeStampNs, 3);
  EXPECT_EQ(source->lastFrame()->buffer, picture);
  // The 90 kHz RTP time of the capture time.
  EXPECT_EQ((VideoFrame{picture, 0, 2'000'000'000}).timeStamp(), 180'000u);
}

}  // namespace
}  // namespace jx::rtc
