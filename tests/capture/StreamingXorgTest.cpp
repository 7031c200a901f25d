// Streaming on the private Xorg of the dummy driver, in real time: the coordinator starts an h264 and a jpeg
// streamer on the real capture of a painted virtual display with the real encoders, and the frames that reach the
// viewer-server double decode (H.264 through the sample assembler and libavcodec, JPEG through TurboJPEG) to the
// painted colours, behind headers numbered from 1 with the capture's wall-clock time; every feed of a display switched
// to another mode goes on at the new size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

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
#include "support/BoundingBox.h"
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

// The pictures of one feed's frames from `from` on, each as its luma (video) or its BGRA made grey (JPEG): a fresh
// decoder, as a viewer that starts there has.
struct DecodedLumas {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // of the last picture
  std::size_t pictures = 0;
};

DecodedLumas decodeFrom(const std::vector<SharedFrame>& frames, std::size_t from, FrameHeader::Codec codec) {
  DecodedLumas result;
  std::optional<VideoSampleAssembler> assembler;
  media::VideoDecoder decoder;
  if (codec != FrameHeader::Codec::jpeg) assembler.emplace(codec);
  const auto take = [&](const media::DecodedPicture& picture) {
    result.width = picture.size.width;
    result.height = picture.size.height;
    result.luma = picture.luma;
    ++result.pictures;
  };
  for (std::size_t i = from; i < frames.size(); ++i) {
    auto header = decodeFrameHeader(frames[i]->message());
    EXPECT_TRUE(header);
    if (!header) return result;
    const auto payload = frames[i]->payload();
    if (!assembler) {
      auto image = media::decompressJPEG(payload);
      EXPECT_TRUE(image) << "frame " << header->seq;
      if (!image) return result;
      result.width = image->width;
      result.height = image->height;
      result.luma.resize(static_cast<std::size_t>(image->width) * image->height);
      for (std::size_t p = 0; p < result.luma.size(); ++p) result.luma[p] = image->bgra[p * 4 + 1];
      ++result.pictures;
      continue;
    }
    auto sample = assembler->assemble(payload, static_cast<std::int64_t>(header->timestampMicros));
    EXPECT_TRUE(sample) << "frame " << header->seq;
    if (!sample || !*sample) continue;
    auto decoded = decoder.decode(**sample);
    EXPECT_TRUE(decoded) << "frame " << header->seq;
    if (decoded)
      for (const auto& picture : *decoded) take(picture);
  }
  if (assembler)
    if (auto rest = decoder.flush())
      for (const auto& picture : *rest) take(picture);
  return result;
}

// The bounding box of the bright pixels (a light square on black) in the picture's top left 600 × 600 pixels.
std::optional<DisplayRect> brightBox(const DecodedLumas& picture) {
  const DisplayRect corner{0, 0, std::min(picture.width, 600), std::min(picture.height, 600)};
  return test::boundingBox(corner, [&](std::int64_t x, std::int64_t y) {
    return picture.luma[static_cast<std::size_t>(y * picture.width + x)] >= 100;
  });
}

// Another client switches the streamed display to another mode: every feed (H.264, HEVC, JPEG, MJPEG) goes on at the
// new size, from a key frame, with frames that decode from there to the painted square, not stretched; on a still
// screen and on a moving one.
TEST_F(StreamingXorgTest, EveryFeedOfADisplaySwitchedToAnotherModeGoesOnAtTheNewSizeFromAKeyFrame) {
  auto [display, info] = addVirtualDisplay(1280, 720);
  const auto& root = info.rootBounds;
  ASSERT_EQ(root.width, 1280);
  test::PaintedWindow window(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y), 1280,
                             768, {{100, 100, 300, 300, 0xE0E0E0}});
  window.warpPointer(5, 5);
  struct Feed {
    StreamFeed feed;
    FrameHeader::Codec codec;
    Uuid viewer;
  };
  std::vector<Feed> feeds = {{StreamFeed::h264, FrameHeader::Codec::h264, {}},
                             {StreamFeed::hevc, FrameHeader::Codec::hevc, {}},
                             {StreamFeed::jpeg, FrameHeader::Codec::jpeg, {}},
                             {StreamFeed::mjpeg, FrameHeader::Codec::jpeg, {}}};
  for (auto& feed : feeds) feed.viewer = server->addViewer(display, feed.feed, true);
  run(coordinator->refresh(display));
  ASSERT_EQ(coordinator->streams().size(), 4u) << coordinator->lastError.get().value_or("");
  ASSERT_TRUE(actor.runUntil(
      [&] {
        return std::all_of(feeds.begin(), feeds.end(), [&](const Feed& f) { return server->receivedCount(f.viewer); });
      },
      20s));
  // The modes a desktop's display settings offer: the server's own, added to the output.
  for (const char* mode : {"1024x768", "1280x720"}) xorg.xrandr("--addmode " + info.outputName + " " + mode);

  struct Case {
    const char* name;
    bool moving;
    const char* mode;
    std::uint32_t width;
    std::uint32_t height;
  };
  for (const Case& c : {Case{"still, to 1024x768", false, "1024x768", 1024, 768},
                        Case{"moving, back to 1280x720", true, "1280x720", 1280, 720}}) {
    SCOPED_TRACE(c.name);
    std::optional<test::AnimatedWindow> animator;
    if (c.moving)
      animator.emplace(xorg.display(), static_cast<std::int16_t>(root.x + 700),
                       static_cast<std::int16_t>(root.y + 500));
    std::vector<std::size_t> before;
    for (const auto& feed : feeds) before.push_back(server->receivedCount(feed.viewer));
    xorg.xrandr("--output " + info.outputName + " --mode " + c.mode);
    const auto isNew = [&](const SharedFrame& frame) {
      auto header = decodeFrameHeader(frame->message());
      return header && header->width == c.width && header->height == c.height;
    };
    ASSERT_TRUE(actor.runUntil(
        [&] {
          return std::all_of(feeds.begin(), feeds.end(), [&](const Feed& f) {
            auto frames = server->received(f.viewer);
            return std::count_if(frames.begin(), frames.end(), isNew) >= (c.moving ? 3 : 1);
          });
        },
        10s))
        << "not every feed went on at " << c.width << "x" << c.height;
    for (std::size_t index = 0; index < feeds.size(); ++index) {
      const Feed& feed = feeds[index];
      SCOPED_TRACE(std::string(rawValue(feed.feed)));
      const auto frames = server->received(feed.viewer);
      auto first = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(before[index]), frames.end(), isNew);
      ASSERT_NE(first, frames.end());
      EXPECT_TRUE(decodeFrameHeader((*first)->message())->isKeyframe);
      for (auto later = first; later != frames.end(); ++later) EXPECT_TRUE(isNew(*later));
      const auto decoded = decodeFrom(frames, static_cast<std::size_t>(first - frames.begin()), feed.codec);
      ASSERT_GE(decoded.pictures, 1u);
      EXPECT_EQ(decoded.width, int(c.width));
      EXPECT_EQ(decoded.height, int(c.height));
      const auto box = brightBox(decoded);
      ASSERT_TRUE(box);
      EXPECT_NEAR(box->x, 100, 2);
      EXPECT_NEAR(box->y, 100, 2);
      EXPECT_NEAR(box->width, 300, 3) << "stretched: " << box->width << "x" << box->height;
      EXPECT_NEAR(box->height, 300, 3) << "stretched: " << box->width << "x" << box->height;
    }
  }
}

}  // namespace
}  // namespace jx
