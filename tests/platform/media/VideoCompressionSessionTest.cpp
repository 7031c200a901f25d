/*
 * Runs VideoCompressionSession against the real software encoders and checks packet times, key
 * frames, refused input and the process's thread count. Tests start from optionsFor, change what
 * they are about, and feed synthetic pictures to encode, whose output callback usually comes from
 * a Collected. An encoder can outlive its session: a released HEVC encoder is parked for the next
 * session with the same options, in state shared by the whole process. Tests that count threads
 * therefore call closeParkedEncoders at set points.
 */
#include "platform/media/VideoCompressionSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"
#include "support/media/SyntheticPictures.h"

namespace jx::media {
namespace {

VideoSessionOptions optionsFor(VideoCodec codec) {
  VideoSessionOptions options;
  options.codec = codec;
  options.width = 320;
  options.height = 192;
  options.rate = {30, 1'000'000, 187'500};
  options.threads = 1;
  return options;
}

// The two vectors grow together, so an index means the same packet in both. The callback from
// output() holds this object's address, so the object must stay in place while a session may still
// call it.
struct Collected {
  std::vector<bool> keyframes;
  std::vector<std::int64_t> times;
  PacketOutput output() {
    return [this](const EncodedPacket& packet) {
      keyframes.push_back(packet.isKeyframe);
      times.push_back(packet.presentationTimeMicros);
    };
  }
};

TEST(VideoCompressionSession, SoftwareEncodersTakeEveryOptionWeSet) {
  for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
    auto session = VideoCompressionSession::create(optionsFor(codec));
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->encoderName(), codec == VideoCodec::h264 ? "libx264" : "libx265");
    EXPECT_FALSE((*session)->isHardwareAccelerated());
    for (const auto& refused : (*session)->refusedOptions()) ADD_FAILURE() << refused.name << ": " << refused.status;
  }
}

// Live streaming holds no picture back: with the threads the encoder picks itself, as the application runs it,
// each picture comes out before the next goes in.
TEST(VideoCompressionSession, EachPictureComesOutBeforeTheNextGoesIn) {
  for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
    SCOPED_TRACE(codec == VideoCodec::h264 ? "h264" : "hevc");
    auto options = optionsFor(codec);
    options.width = 1280;
    options.height = 720;
    options.rate = {60, 8'000'000, 1'500'000};
    options.threads = 0;
    auto session = VideoCompressionSession::create(options);
    ASSERT_TRUE(session);
    Collected collected;
    const auto output = collected.output();
    for (int index = 0; index < 10; ++index) {
      ASSERT_EQ((*session)->encode(test::syntheticPicture(index, 1280, 720), index * 16'667, false, output), 0);
      // Compared right after each encode call, so the packet must have been handed over before
      // encode returned: one after picture 0, ten after picture 9.
      EXPECT_EQ(collected.times.size(), static_cast<std::size_t>(index + 1)) << "picture " << index << " is held";
    }
  }
}

// Linux lists one directory entry per thread, the calling one included. The count covers the whole
// process, so tests compare two counts rather than use one by itself.
std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Left to themselves x264 and x265 size their thread pools to the machine, for every stream: a stream starts the
// threads its size and rate need, and no more.
TEST(VideoCompressionSession, AStreamStartsTheThreadsItsSizeNeedsNotOnePerCore) {
  struct Case {
    const char* name;
    VideoCodec codec;
    int width, height;
    std::int64_t frameRate;
    int threads;  // what streamThreads gives, at most the machine's cores
  };
  const Case cases[] = {
      {"small h264", VideoCodec::h264, 320, 192, 30, 1},
      {"small hevc", VideoCodec::hevc, 320, 192, 30, 1},
      {"1080p h264", VideoCodec::h264, 1920, 1080, 30, 2},
      {"1080p hevc", VideoCodec::hevc, 1920, 1080, 30, 6},
  };
  // hardware_concurrency may return 0 when the number is unknown, and 1 then stands in. On a
  // four-core machine the 1080p HEVC case expects min(6, 4) = 4 threads and allows 4 + 3 new ones.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int expected = std::min(c.threads, cores);
    EXPECT_EQ(streamThreads(c.codec, c.width, c.height, c.frameRate), expected);
    auto options = optionsFor(c.codec);
    options.width = c.width;
    options.height = c.height;
    options.rate.frameRate = c.frameRate;
    options.threads = 0;
    const std::size_t before = threadsOfThisProcess();
    auto session = VideoCompressionSession::create(options);
    ASSERT_TRUE(session);
    ASSERT_EQ((*session)->encode(test::syntheticPicture(0, c.width, c.height), 0, false, [](const EncodedPacket&) {}),
              0);
    // The pool, and at most the encoder's own helper threads (x265's frame encoder and lookahead).
    EXPECT_LE(threadsOfThisProcess() - before, static_cast<std::size_t>(expected + 3));
    (*session).reset();
    // Releasing a session may only park its encoder with the threads still running, so the parked
    // ones are closed before threads are counted again.
    VideoCompressionSession::closeParkedEncoders();
    EXPECT_LE(threadsOfThisProcess(), before + 1) << "threads outlive the encoder";
  }
}

// libx265 keeps memory of every encoder it opens: a stream after another with the same options takes over its
// encoder (no new threads), starts with a key frame and keeps its own presentation times.
TEST(VideoCompressionSession, AnHevcStreamTakesOverTheEncoderOfTheOneBeforeIt) {
  // The first session would take over an encoder that an earlier test had parked with these
  // options, so the parked ones are closed first.
  VideoCompressionSession::closeParkedEncoders();
  const auto options = optionsFor(VideoCodec::hevc);
  auto first = VideoCompressionSession::create(options);
  ASSERT_TRUE(first);
  Collected before;
  for (int index = 0; index < 3; ++index)
    ASSERT_EQ((*first)->encode(test::syntheticPicture(index, 320, 192), 5'000'000 + index * 33'333, false,
                               before.output()),
              0);
  (*first).reset();
  // Counted with the first session gone and its encoder parked, so the parked threads are
  // included; opening another encoder would raise the number.
  const std::size_t threads = threadsOfThisProcess();

  auto second = VideoCompressionSession::create(options);
  ASSERT_TRUE(second);
  EXPECT_EQ(threadsOfThisProcess(), threads) << "a new encoder was opened";
  Collected after;
  for (int index = 0; index < 3; ++index)
    ASSERT_EQ((*second)->encode(test::syntheticPicture(index + 7, 320, 192), index * 33'333, false, after.output()), 0);
  EXPECT_EQ(after.keyframes, (std::vector<bool>{true, false, false}));
  // The first stream's times began at 5'000'000 and this one's at 0. Times carried over from the
  // first stream, or pushed past its last one, would show here.
  EXPECT_EQ(after.times, (std::vector<std::int64_t>{0, 33'333, 66'666}));

  auto other = optionsFor(VideoCodec::hevc);
  other.rate.averageBitrate = 2'000'000;
  auto third = VideoCompressionSession::create(other);
  ASSERT_TRUE(third);
  EXPECT_GT(threadsOfThisProcess(), threads) << "other options need an encoder of their own";
  (*third).reset();
  VideoCompressionSession::closeParkedEncoders();

  // Memory comes back: a parked encoder is closed once its time is up.
  VideoCompressionSession::setEncoderParkingTime(std::chrono::milliseconds(100));
  // The third session's encoder was closed above, while the second session's is still at work and
  // counted. Once that one is released the shortened parking time applies, and the wait below asks
  // for at least two threads fewer.
  const std::size_t streaming = threadsOfThisProcess();
  (*second).reset();
  EXPECT_TRUE(test::eventually([&] { return threadsOfThisProcess() < streaming - 1; }))
      << "the parked encoder's threads stay";
  // The parking time is a static setting and would otherwise stay at 100 ms for later tests in
  // this process.
  VideoCompressionSession::setEncoderParkingTime(std::chrono::seconds(30));
}

TEST(VideoCompressionSession, RateChangesInPlaceOnlyWhereTheEncoderAllowsIt) {
  using Change = VideoCompressionSession::RateChange;
  struct Case {
    const char* name;
    VideoCodec codec;
    VideoRateSettings rate;
    Change change;
  };
  // The first row repeats the rate from optionsFor, so nothing changes. libx264 takes a new
  // bitrate while open but not a new frame rate; with libx265 a new bitrate already means a new
  // encoder.
  const Case cases[] = {
      {"same settings", VideoCodec::h264, {30, 1'000'000, 187'500}, Change::unchanged},
      {"libx264 bitrate", VideoCodec::h264, {30, 500'000, 93'750}, Change::inPlace},
      {"libx264 frame rate", VideoCodec::h264, {60, 1'000'000, 187'500}, Change::reopened},
      {"libx265 bitrate", VideoCodec::hevc, {30, 500'000, 93'750}, Change::reopened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = VideoCompressionSession::create(optionsFor(c.codec));
    ASSERT_TRUE(session);
    Collected collected;
    const auto output = collected.output();
    for (int index = 0; index < 3; ++index)
      ASSERT_EQ((*session)->encode(test::syntheticPicture(index, 320, 192), index * 33'333, false, output), 0);
    auto change = (*session)->setRate(c.rate, output);
    ASSERT_TRUE(change);
    EXPECT_EQ(*change, c.change);
    ASSERT_EQ((*session)->encode(test::syntheticPicture(3, 320, 192), 100'000, false, output), 0);
    ASSERT_EQ(collected.keyframes.size(), 4u);
    EXPECT_EQ(collected.keyframes[3], c.change == Change::reopened) << "a new encoder starts with a key frame";
    // Reopening must neither drop nor repeat a picture, nor restart the times.
    EXPECT_EQ(collected.times, (std::vector<std::int64_t>{0, 33'333, 66'666, 100'000}));
  }
}

TEST(VideoCompressionSession, RefusesPicturesSmallerThanItsSizeAndNudgesRepeatedTimes) {
  auto session = VideoCompressionSession::create(optionsFor(VideoCodec::h264));
  ASSERT_TRUE(session);
  Collected collected;
  const auto output = collected.output();
  // 318 columns are fewer than the 320 the session was opened with. A refusal is a negative errno
  // value and gives no packet, as the final list of two times shows.
  EXPECT_EQ((*session)->encode(test::syntheticPicture(0, 318, 192), 0, false, output), -EINVAL);
  EXPECT_EQ((*session)->encode(nullptr, 0, false, output), -EINVAL);
  ASSERT_EQ((*session)->encode(test::syntheticPicture(0, 320, 192), 500, false, output), 0);
  ASSERT_EQ((*session)->encode(test::syntheticPicture(1, 320, 192), 500, false, output), 0);
  EXPECT_EQ(collected.times, (std::vector<std::int64_t>{500, 501}));
}

TEST(RenderNode, FirstRenderNodeByNameAndSoftwareWhenItDoesNotOpen) {
  test::TempFolder folder;
  EXPECT_EQ(findRenderNode(folder.path()), std::nullopt);
  EXPECT_EQ(findRenderNode(folder.path() / "missing"), std::nullopt);
  // renderD129 is created before renderD128, so picking by creation order would fail, and card0
  // sorts ahead of both but is no render node. The files are plain text, so opening one as a GPU
  // device must fail below.
  for (const char* name : {"card0", "renderD129", "renderD128"}) std::ofstream(folder.path() / name) << "x";
  EXPECT_EQ(findRenderNode(folder.path()), folder.path() / "renderD128");

  EXPECT_FALSE(hardwareEncoderAvailable(VideoCodec::hevc, folder.path()));
  EXPECT_FALSE(hardwareEncoderAvailable(VideoCodec::h264, folder.path(), H264Profile::constrainedBaseline));
  auto options = optionsFor(VideoCodec::h264);
  options.renderNodes = folder.path();
  // Creation still succeeds when the render node does not open: the session falls back to libx264
  // and keeps the reason in hardwareFailure.
  auto session = VideoCompressionSession::create(options);
  ASSERT_TRUE(session);
  EXPECT_FALSE((*session)->isHardwareAccelerated());
  EXPECT_TRUE((*session)->hardwareFailure().has_value());
  EXPECT_EQ((*session)->encoderName(), "libx264");
}

}  // namespace
}  // namespace jx::media
