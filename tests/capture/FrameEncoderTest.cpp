// What the display streamer relies on, checked against every encoder.

#include "capture/FrameEncoder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/EncoderTestSupport.h"
#include "capture/JPEGEncoder.h"
#include "capture/VideoEncoder.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Codec = FrameHeader::Codec;

constexpr Clock::TimePoint firstFrameTime{std::chrono::seconds(1000)};

Clock::TimePoint frameAt(int index) {
  return firstFrameTime + index * 33'333'333ns;
}

std::shared_ptr<FrameEncoder> makeEncoder(Codec codec, const Clock& clock) {
  if (codec == Codec::jpeg) {
    auto encoder = JPEGEncoder::create(320, 192, {}, {}, clock);
    return encoder ? *encoder : nullptr;
  }
  VideoEncoderSettings settings;
  settings.frameRate = 30;
  auto encoder = VideoEncoder::create(codec, 320, 192, settings, {}, {.threads = 1});
  return encoder ? *encoder : nullptr;
}

class FrameEncoderContract : public testing::TestWithParam<Codec> {};

TEST_P(FrameEncoderContract, EachFrameOnceOnTheEncodersThreadAndNothingAfterInvalidate) {
  VirtualClock clock;
  auto encoder = makeEncoder(GetParam(), clock);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->width(), 320);
  EXPECT_EQ(encoder->height(), 192);
  test::FrameCollector collector;
  encoder->setOnFrame(collector.callback());
  for (int index = 0; index < 5; ++index) {
    encoder->encode(test::syntheticPicture(index, 320, 192), frameAt(index), index == 3);
    ASSERT_TRUE(collector.waitFor(index + 1));
  }
  const auto frames = collector.frames();
  for (int index = 0; index < 5; ++index) {
    EXPECT_EQ(frames[index].presentationTime, frameAt(index));
    EXPECT_EQ(frames[index].codec, GetParam());
    EXPECT_NE(collector.threads()[index], std::this_thread::get_id());
  }
  EXPECT_TRUE(frames[0].isKeyframe);
  EXPECT_TRUE(frames[3].isKeyframe);

  for (int index = 5; index < 10; ++index)
    encoder->encode(test::syntheticPicture(index, 320, 192), frameAt(index), false);
  encoder->invalidate();
  const std::size_t delivered = collector.count();
  encoder->encode(test::syntheticPicture(10, 320, 192), frameAt(10), false);
  encoder.reset();  // waits for a picture under way
  EXPECT_EQ(collector.count(), delivered);
}

// Without onFrame every picture is still encoded and let go of, the frames made from it dropped.
TEST_P(FrameEncoderContract, WithoutOnFrameFramesAreMadeAndDropped) {
  VirtualClock clock;
  auto encoder = makeEncoder(GetParam(), clock);
  ASSERT_TRUE(encoder);
  std::vector<std::weak_ptr<const media::PixelBuffer>> pictures;
  for (int index = 0; index < 12; ++index) {
    media::PixelBufferRef picture = test::syntheticPicture(index, 320, 192);
    pictures.push_back(picture);
    encoder->encode(std::move(picture), frameAt(index), false);
    // One at a time, so that none is dropped for waiting and each goes through the encoder.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pictures.back().expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pictures.back().expired()) << "picture " << index << " is still held";
  }
  encoder->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameEncoderContract, testing::Values(Codec::jpeg, Codec::h264, Codec::hevc),
                         [](const auto& info) { return std::string(name(info.param)); });

// While the encoder thread is busy, pictures wait; beyond two the oldest is dropped, its key-frame request moves to
// the next, and the capture's pool never has more than the waiting pictures out.
TEST(FrameEncoderQueue, ABusyEncoderDropsTheOldestWaitingPictureAndKeepsItsKeyFrameRequest) {
  VideoEncoderSettings settings;
  settings.frameRate = 30;
  auto created = VideoEncoder::create(Codec::h264, 320, 192, settings, {}, {.threads = 1, .waitingFrames = 2});
  ASSERT_TRUE(created);
  auto encoder = *created;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  test::FrameCollector collector;
  auto collect = collector.callback();
  bool first = true;
  encoder->setOnFrame([&, collect](EncodedFrame frame) {
    if (std::exchange(first, false)) {
      entered.set_value();
      released.wait();
    }
    collect(std::move(frame));
  });

  media::PixelBufferPool pool(media::PixelFormat::bgra, 320, 192, 8);
  auto picture = [&](int index) {
    auto buffer = pool.makeBuffer();
    media::convertPixels(*test::syntheticPicture(index, 320, 192), *buffer);
    return buffer;
  };
  encoder->encode(picture(0), frameAt(0), false);
  entered.get_future().wait();
  encoder->encode(picture(1), frameAt(1), true);
  for (int index = 2; index < 5; ++index) encoder->encode(picture(index), frameAt(index), false);
  EXPECT_LE(pool.buffersInUse(), 3u) << "the picture being encoded and two waiting";
  release.set_value();

  ASSERT_TRUE(collector.waitFor(3));
  const auto frames = collector.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].presentationTime, frameAt(3));
  EXPECT_EQ(frames[2].presentationTime, frameAt(4));
  EXPECT_TRUE(frames[1].isKeyframe) << "the request of the dropped frame 1 was lost";
  EXPECT_FALSE(frames[2].isKeyframe);
  // The encoder thread may still be finishing the last picture, and then ends the encoder itself.
  encoder.reset();
  for (int attempt = 0; attempt < 1000 && pool.buffersInUse() > 0; ++attempt) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.buffersInUse(), 0u);
}

}  // namespace
}  // namespace jx
