// One 1920x1080 display streamed in one feed to 1, 10 and 100 viewers of the viewer-server double: the encode
// work is done once per frame whatever the number of viewers, so the process's CPU time per frame stays flat
// (goal: within 10% of the one-viewer run, which is the reference); only the per-viewer sends grow. Desktop-like
// pictures are handed to the streamer at 30 fps, as a capture would; the real H.264 and JPEG encoders run.
//
// StreamingBench [frames per run] [rounds]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "capture/DisplayStreamer.h"
#include "capture/JPEGEncoder.h"
#include "capture/VideoEncoder.h"
#include "capture/ViewerServerDouble.h"
#include "core/Environment.h"
#include "encoding/EncodingBench.h"
#include "platform/media/ColorConversion.h"

namespace jx::bench {
namespace {

using namespace std::chrono_literals;

// Measures what streaming one display costs the process per delivered frame as viewers are added.
// Bench draws a small set of pictures once; each run then builds a fresh streamer, server double
// and encoders, hands the pictures over on a fixed schedule and waits until deliveries stop. The
// process's user and system time is read just before the first picture and again after that wait,
// so setup and teardown stay out of the figure. main repeats the runs over several rounds and sets
// each viewer count's median against the one-viewer median.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the pictures an encoder is given, so the run shows one encode per frame whatever the viewers.
class CountingEncoder final : public FrameEncoder {
 public:
  // The counter is held by reference and must outlive the encoder; run declares it ahead of the
  // streamer that uses the encoders.
  CountingEncoder(std::shared_ptr<FrameEncoder> inner, std::atomic<int>& encodes)
      : inner_(std::move(inner)), encodes_(encodes) {}
  std::int64_t width() const override { return inner_->width(); }
  std::int64_t height() const override { return inner_->height(); }
  const OnFrame& onFrame() const override { return inner_->onFrame(); }
  void setOnFrame(OnFrame onFrame) override { inner_->setOnFrame(std::move(onFrame)); }
  void encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool forceKeyframe) override {
    // Counted before the call is passed on, so a picture counts even if the inner encoder yields
    // nothing for it. Encoders made in the same run add to the same counter.
    ++encodes_;
    inner_->encode(std::move(picture), presentationTime, forceKeyframe);
  }
  void invalidate() override { inner_->invalidate(); }

 private:
  std::shared_ptr<FrameEncoder> inner_;
  std::atomic<int>& encodes_;
};

// A capture service with no displays: the streamer needs a capture to join, the bench hands pictures over itself.
class NoCaptures final : public ScreenCaptureService {
 public:
  Task<Expected<std::vector<ShareableDisplay>, ScreenCaptureFailure>> shareableDisplays() override {
    co_return std::vector<ShareableDisplay>{};
  }
  Expected<std::shared_ptr<ScreenStream>, ScreenCaptureFailure> makeStream(DisplayId, const ScreenStreamConfiguration&,
                                                                           Executor,
                                                                           std::weak_ptr<ScreenStreamOutput>) override {
    // With no stream to be had here, the pictures the streamer works on are the ones Bench::run
    // passes to didOutput.
    return Unexpected(ScreenCaptureFailure{ScreenCaptureFailure::Kind::failed, "no captures here"});
  }
  Task<Expected<media::PixelBufferRef, ScreenCaptureFailure>> captureImage(DisplayId, int, int) override {
    co_return Unexpected(ScreenCaptureFailure{ScreenCaptureFailure::Kind::failed, "no captures here"});
  }
};

// The figures of one run. sends adds up what each viewer received, so 10 viewers who each get 150
// frames make 1500, while delivered is the per-frame divisor.
struct StreamRun {
  int viewers = 0;
  int encodes = 0;
  int encoders = 0;
  std::size_t delivered = 0;
  std::size_t sends = 0;
  double cpuPerFrameMs = 0;
};

class Bench {
 public:
  explicit Bench(int frames) : frames_(frames) {
    // The pictures are drawn with steps 0, 3, 6 up to 21 and kept in both formats, NV12 for the
    // video feeds and BGRA for JPEG. Doing this once here keeps drawing and conversion out of the
    // measured time.
    for (int i = 0; i < kPictures; ++i) {
      auto bgra = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
      draw(Content::desktop, *bgra, i * 3);
      auto nv12 = media::PixelBuffer::create(media::PixelFormat::nv12, width, height);
      media::convertPixels(*bgra, *nv12);
      bgra_.push_back(std::move(bgra));
      nv12_.push_back(std::move(nv12));
    }
  }

  // Builds everything anew, so no encoder or viewer carries over from the run before. The order of
  // the locals matters: env is built from those above it, makeEncoder refers to the counters and
  // the clock, and the streamer comes last so that its handle is released first.
  StreamRun run(StreamFeed feed, int viewers) {
    HeadlessMainActor actor;
    SystemClock clock;
    SystemRandom random;
    SettingsStore settings;
    DataFolder dataFolder(std::filesystem::temp_directory_path() / "jx-streaming-bench");
    ThreadPool pool(2);
    Environment env{actor, pool, clock, random, settings, dataFolder, true, "127.0.0.1"};
    NoCaptures service;
    X11ScreenCaptureAccess access;
    auto capture = DisplayCapture::create(env, service, access, 1, 1, {});
    auto server = std::make_shared<test::ViewerServerDouble>(pool, clock);
    server->setRecordsDeliveries(false);
    const Uuid display = *Uuid::parse("55555555-5555-4555-8555-555555555555");
    std::vector<Uuid> ids;
    for (int i = 0; i < viewers; ++i) ids.push_back(server->addViewer(display, feed, true, false));

    std::atomic<int> encodes{0};
    std::atomic<int> encoders{0};
    const bool video = feed == StreamFeed::h264 || feed == StreamFeed::hevc;
    // Handed to the streamer, which calls it with a size when it wants an encoder. The count rises
    // before creation, so a failed attempt shows up too, and a failure goes back as text.
    auto makeEncoder = [&, video](std::int64_t w,
                                  std::int64_t h) -> Expected<std::shared_ptr<FrameEncoder>, std::string> {
      ++encoders;
      if (video) {
        auto made = VideoEncoder::create(headerCodec(feed), w, h, VideoEncoderSettings{.frameRate = 30});
        if (!made) return Unexpected(made.error().description());
        return std::shared_ptr<FrameEncoder>(std::make_shared<CountingEncoder>(std::move(*made), encodes));
      }
      auto made = JPEGEncoder::create(
          w, h, JPEGSettings{}, [] { return std::optional<std::int64_t>(); }, clock);
      if (!made) return Unexpected(made.error().description());
      return std::shared_ptr<FrameEncoder>(std::make_shared<CountingEncoder>(std::move(*made), encodes));
    };
    auto streamer = DisplayStreamer::create(env, display, feed, capture, server, makeEncoder);
    streamer->start();

    const auto& pictures = video ? nv12_ : bgra_;
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames_; ++i) {
      // Each deadline is reckoned from the start, not from the previous frame, so a slow hand-over
      // does not shift the later ones. Frame 149 is due about 4.97 s after the start.
      std::this_thread::sleep_until(start + i * 33'333us);
      auto& picture = pictures[static_cast<std::size_t>(i % kPictures)];
      // A picture comes round again every 8 frames, so it needs a new time at each hand-over.
      picture->setPresentationTime(std::chrono::steady_clock::now());
      streamer->didOutput(*capture, picture);
    }
    // Until the last frame is out.
    std::size_t delivered = 0;
    // Any change in the count starts the wait again. The loop's increment then makes idle 1, so it
    // takes 19 more unchanged polls, about 475 ms, to end it.
    for (int idle = 0; idle < 20; ++idle) {
      std::this_thread::sleep_for(25ms);
      const std::size_t now = server->deliveryCount();
      if (now != delivered) idle = 0;
      delivered = now;
    }
    const double cpu = cpuSeconds() - cpuBefore;
    streamer->stop();
    StreamRun result;
    result.viewers = viewers;
    result.encodes = encodes;
    result.encoders = encoders;
    result.delivered = delivered;
    for (const Uuid& id : ids) result.sends += server->receivedCount(id);
    // The divisor is the frames delivered, not those handed over; a run that delivered none
    // reports 0 instead of dividing by zero.
    result.cpuPerFrameMs = delivered ? cpu * 1000 / static_cast<double>(delivered) : 0;
    return result;
  }

 private:
  static constexpr int kPictures = 8;
  const int frames_;
  std::vector<std::shared_ptr<media::PixelBuffer>> bgra_;
  std::vector<std::shared_ptr<media::PixelBuffer>> nv12_;
};

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx;
  using namespace jx::bench;
  // atoi gives 0 for text that is not a number, so such an argument ends up at the minimum of 30
  // frames, as does a smaller number.
  const int frames = argc > 1 ? std::max(std::atoi(argv[1]), 30) : 150;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
  // Logging would otherwise add its own work to the measured CPU time.
  jx::log::setLevel(spdlog::level::off);
  std::printf("one %dx%d display, desktop content handed over at 30 fps, %d frames per run, %d rounds\n", width, height,
              frames, rounds);
  Bench bench(frames);
  const int counts[] = {1, 10, 100};
  for (StreamFeed feed : {StreamFeed::h264, StreamFeed::jpeg}) {
    // Rounds take the viewer counts in turn, so that whatever else the machine does weighs on all alike.
    std::map<int, std::vector<double>> perFrame;
    // The counts printed below come from the last round alone; only the CPU figure is a median
    // over the rounds.
    std::map<int, StreamRun> last;
    for (int round = 0; round < rounds; ++round)
      for (int viewers : counts) {
        StreamRun run = bench.run(feed, viewers);
        perFrame[viewers].push_back(run.cpuPerFrameMs);
        last[viewers] = run;
      }
    // Sorts its own copy. With 3 rounds it takes index 1, the middle; with 4 it takes index 2, the
    // upper of the two middle values. The list is never empty, as rounds is at least 1.
    auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    const double reference = median(perFrame[1]);
    std::printf("%s\n", std::string(rawValue(feed)).c_str());
    for (int viewers : counts) {
      const StreamRun& run = last[viewers];
      const double cpu = median(perFrame[viewers]);
      std::printf(
          "  %3d viewers: CPU %6.2f ms/frame (median)  %5.2fx the one-viewer run (goal: at most 1.10x)  "
          "encoders %d  encodes %d  frames delivered %zu  sends %zu (%.1f per frame)\n",
          viewers, cpu, cpu / reference, run.encoders, run.encodes, run.delivered, run.sends,
          run.delivered ? static_cast<double>(run.sends) / static_cast<double>(run.delivered) : 0.0);
    }
  }
  return 0;
}
