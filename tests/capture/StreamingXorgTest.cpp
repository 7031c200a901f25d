// Streaming on the private Xorg of the dummy driver, in real time: the coordinator starts an h264 and a jpeg
// streamer on the real capture of a painted virtual display with the real encoders, and the frames that reach the
// viewer-server double decode (H.264 through the sample assembler and libavcodec, JPEG through TurboJPEG) to the
// painted colours, behind headers numbered from 1 with the capture's wall-clock time.

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/StreamCoordinator.h"
#include "capture/StreamingTestSupport.h"
#include "capture/ViewerServerDouble.h"
#include "capture/XorgCaptureTest.h"
#include "platform/media/JPEGCompressor.h"
#include "platform/media/VideoDecoder.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
#include "protocol/VideoSampleAssembler.h"
#include "support/AnimatedWindow.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLeft = 0xE02020;   // red
constexpr std::uint32_t kRight = 0x2040E0;  // blue

// Video-range BT.601 luma of an RGB colour, as the encoders' conversion makes it.
double lumaOf(std::uint32_t rgb) {
  const double red = (rgb >> 16) & 0xFF, green = (rgb >> 8) & 0xFF, blue = rgb & 0xFF;
  return 16 + (65.481 * red + 128.553 * green + 24.966 * blue) / 255;
}

class StreamingXorgTest : public test::XorgCaptureTest {
 protected:
  std::shared_ptr<test::ViewerServerDouble> server = std::make_shared<test::ViewerServerDouble>(pool, clock);
  std::shared_ptr<StreamCoordinator> coordinator =
      StreamCoordinator::create(env, server, registry, *manager, &screens, nullptr);

  void TearDown() override {
    coordinator->stopAll();
    actor.runUntil([] { return false; }, 100ms);
    run(manager->tearDownAllDisplays());
    coordinator.reset();
    registry.reset();
    actor.runUntilIdle();
  }
};

TEST_F(StreamingXorgTest, CapturedFramesReachViewersAsDecodableH264AndJPEGOfThePaintedColours) {
  auto [display, info] = addVirtualDisplay(1280, 720);
  const auto& root = info.rootBounds;
  ASSERT_EQ(root.width, 1280);
  test::PaintedWindow window(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y), 1280,
                             720, {{0, 0, 640, 720, kLeft}, {640, 0, 640, 720, kRight}});
  // A small square in a corner keeps frames coming; the halves stay as painted.
  test::AnimatedWindow animator(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y));

  const Uuid app = server->addViewer(display, StreamFeed::h264, true);
  const Uuid browser = server->addViewer(display, StreamFeed::jpeg, true);
  const std::uint64_t startedMicros = clock.wallMicros();
  run(coordinator->refresh(display));
  ASSERT_EQ(coordinator->streams().size(), 2u) << coordinator->lastError.get().value_or("");
  ASSERT_TRUE(
      actor.runUntil([&] { return server->receivedCount(app) >= 10 && server->receivedCount(browser) >= 10; }, 20s));
  coordinator->stopAll();
  const std::uint64_t stoppedMicros = clock.wallMicros();

  struct Case {
    Uuid viewer;
    FrameHeader::Codec codec;
  };
  for (const Case& testCase : {Case{app, FrameHeader::Codec::h264}, Case{browser, FrameHeader::Codec::jpeg}}) {
    SCOPED_TRACE(name(testCase.codec));
    const auto frames = server->received(testCase.viewer);
    ASSERT_GE(frames.size(), 10u);
    std::optional<VideoSampleAssembler> assembler;
    media::VideoDecoder decoder;
    if (testCase.codec != FrameHeader::Codec::jpeg) assembler.emplace(testCase.codec);
    std::vector<media::DecodedPicture> pictures;
    std::vector<media::DecodedImage> images;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto header = decodeFrameHeader(frames[i]->message());
      ASSERT_TRUE(header);
      EXPECT_EQ(header->codec, testCase.codec);
      // Every frame went to the one viewer: the numbers run without a gap.
      EXPECT_EQ(header->seq, i + 1);
      EXPECT_EQ(header->width, 1280u);
      EXPECT_EQ(header->height, 720u);
      EXPECT_GE(header->timestampMicros, startedMicros - 1'000'000);
      EXPECT_LE(header->timestampMicros, stoppedMicros);
      if (i == 0) {
        EXPECT_TRUE(header->isKeyframe);
      }
      const auto payload = frames[i]->payload();
      if (assembler) {
        auto sample = assembler->assemble(payload, static_cast<std::int64_t>(header->timestampMicros));
        ASSERT_TRUE(sample);
        if (!*sample) continue;
        auto decoded = decoder.decode(**sample);
        ASSERT_TRUE(decoded);
        std::ranges::move(*decoded, std::back_inserter(pictures));
      } else {
        auto decoded = media::decompressJPEG(payload);
        ASSERT_TRUE(decoded);
        images.push_back(std::move(*decoded));
      }
    }
    if (assembler) {
      if (auto rest = decoder.flush()) std::ranges::move(*rest, std::back_inserter(pictures));
      ASSERT_GE(pictures.size(), 8u);
      const auto& last = pictures.back();
      ASSERT_EQ(last.size.width, 1280);
      auto luma = [&](int x, int y) { return double(last.luma[static_cast<std::size_t>(y) * last.size.width + x]); };
      EXPECT_NEAR(luma(320, 360), lumaOf(kLeft), 6);
      EXPECT_NEAR(luma(960, 360), lumaOf(kRight), 6);
    } else {
      const auto& last = images.back();
      ASSERT_EQ(last.width, 1280);
      auto channel = [&](int x, int y, int offset) {
        return int(last.bgra[(static_cast<std::size_t>(y) * last.width + x) * 4 + offset]);
      };
      for (auto [x, rgb] : {std::pair{320, kLeft}, std::pair{960, kRight}}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(channel(x, 360, 2), int((rgb >> 16) & 0xFF), 12);
        EXPECT_NEAR(channel(x, 360, 1), int((rgb >> 8) & 0xFF), 12);
        EXPECT_NEAR(channel(x, 360, 0), int(rgb & 0xFF), 12);
      }
    }
  }
}

}  // namespace
}  // namespace jx
