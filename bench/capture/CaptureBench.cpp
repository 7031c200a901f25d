// The shared display capture against ffmpeg's x11grab, on a private Xorg of the dummy driver started for the run.
// Run: scripts/bench CaptureBench [seconds per measurement, default 5] [rounds, default 5] (or build with
// -DJX_BUILD_BENCH=ON and run CaptureBench with the same arguments). CaptureBench --profile [seconds] runs only the
// desktop scene, ours then ffmpeg's, and prints the pids first, for `perf record -p`.
//
// A 1920x1080 virtual display at 60 Hz is made through the virtual display manager. Two scenes are painted on it
// by a helper process: the whole display filled with a new colour every 4 ms (every frame changes everywhere),
// and the desktop painter of bench/DesktopPainter.h at 60 fps (a scrolling page, a moving window, a clock).
// Measured, in turn in the same run, for the same region:
//   ours:   the capture registry's BGRA capture at 60 fps delivering every frame to a sink that only counts;
//   ffmpeg: ffmpeg -f x11grab -framerate 60 -video_size 1920x1080 -i :N+X,Y -c:v copy -f null -
//           (the grab and nothing more; with -c:v rawvideo it also copies every frame through its encoder,
//           printed beside it).
// CPU per frame = (CPU time of the capturing process + CPU time of the X server above what the painting alone
// costs it) / frames delivered. ffmpeg's start-up is taken out by running it for two frame counts and using the
// difference. The two take turns for several rounds (this machine's load varies); the medians are compared. A
// side that delivers less than 95% of the 60 frames a second marks its round invalid. Goals: the desktop scene at
// most 0.5 of ffmpeg's grab, the whole-display change at most 1.05. Then the painting stops: with 60 fps still
// requested, an unchanged screen should cost at most 5% of one core (ours plus the X server's).

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchProcesses.h"
#include "DesktopPainter.h"
#include "PrivateXorg.h"
#include "VirtualDisplayRig.h"
#include "capture/CaptureController.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

using bench::ownSeconds;
using bench::processSeconds;
using bench::reap;
using bench::spawn;

// The helper process: a window of width x height at x, y of the root that changes colour every 4 ms until it is
// killed.
int animate(const char* display, int x, int y, int width, int height) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t window = xcb_generate_id(c);
  std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  xcb_map_window(c, window);
  for (std::uint32_t colour = 0;; colour += 0x010203) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, window, gc, 1, &all);
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 1;
    std::this_thread::sleep_for(4ms);
  }
}

class CountingSink final : public CaptureSink {
 public:
  void didOutput(DisplayCapture&, const media::PixelBufferRef&) override { frames.fetch_add(1); }
  std::atomic<std::uint64_t> frames{0};
};

struct Sample {
  double frames = 0;
  double processSeconds = 0;
  double serverSeconds = 0;
  double wallSeconds = 0;
  double perFrameMs() const { return (processSeconds + serverSeconds) * 1000 / frames; }
  double processPerFrameMs() const { return processSeconds * 1000 / frames; }
  double serverPerFrameMs() const { return serverSeconds * 1000 / frames; }
  double fps() const { return frames / wallSeconds; }
  // At least 95% of the rate asked for.
  bool valid() const { return fps() >= 0.95 * kRate; }
  static constexpr double kRate = 60;
};

enum class Scene { wholeDisplay, desktop };

class Bench {
 public:
  Bench(std::string self, double measureSeconds, int rounds)
      : self_(std::move(self)),
        measureSeconds_(measureSeconds),
        rounds_(rounds),
        display_(xorg_.display()),
        serverPid_(xorg_.pid()) {}
  ~Bench() { stopPainter(); }

  // The desktop scene alone, for a profiler: prints the pids (of the X server, the painter and this process), then
  // measures ours and ffmpeg's grab (-c:v copy) once each for `seconds`, in that order.
  int profile(double seconds) {
    if (serverPid_ <= 0) return 1;
    bench::VirtualDisplayRig rig(display_);
    const auto made = rig.makeDisplay(1920, 1080);
    if (!made) return 1;
    const DisplayRect region = made->second.rootBounds;
    startPainter(Scene::desktop, region);
    const double painting = paintingCores();
    std::printf("X server pid %d, painter pid %d, this pid %d\n", serverPid_, animator_, ::getpid());
    std::fflush(stdout);
    measureSeconds_ = seconds;
    const Sample ours = measureOurs(rig.actor, *rig.registry, made->first, false, media::PixelFormat::bgra, painting);
    print("ours, BGRA", ours, 0);
    std::fflush(stdout);
    const Sample copy = measureFfmpeg(region, false, "copy", painting);
    print("ffmpeg x11grab -c:v copy", copy, 1);
    std::printf("ours/copy %.2f\n", ours.perFrameMs() / copy.perFrameMs());
    stopPainter();
    return 0;
  }

  int main() {
    if (serverPid_ <= 0) {
      std::fprintf(stderr, "the private Xorg did not start\n");
      return 1;
    }
    bench::VirtualDisplayRig rig(display_);
    const auto made = rig.makeDisplay(1920, 1080);
    if (!made) return 1;
    const Uuid display = made->first;
    const DisplayInfo& info = made->second;
    const DisplayRect region = info.rootBounds;
    std::printf("region %" PRId64 "x%" PRId64 " at %" PRId64 ",%" PRId64
                " of %s, display refresh %.3f Hz, %.0f s per measurement\n",
                region.width, region.height, region.x, region.y, display_.c_str(), info.mode.refreshRate,
                measureSeconds_);

    struct Result {
      double ratio = 0;
      bool valid = true;
    };
    auto compare = [&](Scene scene, const char* title) {
      startPainter(scene, region);
      std::printf("\n%-40s %7s %11s %11s %11s %7s\n", title, "fps", "process ms", "X server ms", "total ms", "ratio");
      std::vector<Sample> ours, copying, encoding;
      std::string perRound;
      bool valid = true;
      // In turn, so that all see the same load of the machine; what the painting alone costs the X server is
      // measured in every round.
      for (int round = 0; round < rounds_; ++round) {
        const double painting = paintingCores();
        ours.push_back(measureOurs(rig.actor, *rig.registry, display, false, media::PixelFormat::bgra, painting));
        copying.push_back(measureFfmpeg(region, false, "copy", painting));
        encoding.push_back(measureFfmpeg(region, false, "rawvideo", painting));
        valid = valid && ours.back().valid() && copying.back().valid();
        perRound += fmt::format(" {:.2f}{}", ours.back().perFrameMs() / copying.back().perFrameMs(),
                                ours.back().valid() && copying.back().valid() ? "" : " (invalid)");
      }
      const Sample ourMedian = median(ours);
      const Sample copyMedian = median(copying);
      const Sample encodeMedian = median(encoding);
      const double ratio = ourMedian.perFrameMs() / copyMedian.perFrameMs();
      print("ours, BGRA", ourMedian, ratio);
      print("ffmpeg x11grab -c:v copy", copyMedian, 1.0);
      print("ffmpeg x11grab -c:v rawvideo", encodeMedian, encodeMedian.perFrameMs() / copyMedian.perFrameMs());
      std::printf("%-40s%s\n", "  ours/copy in each round:", perRound.c_str());
      print("ours, BGRA, pointer drawn",
            median({measureOurs(rig.actor, *rig.registry, display, true, media::PixelFormat::bgra, paintingCores())}),
            0);
      print("ours, NV12 (what the encoders take)",
            median({measureOurs(rig.actor, *rig.registry, display, false, media::PixelFormat::nv12, paintingCores())}),
            0);
      stopPainter();
      if (!valid) std::printf("  INVALID: a side delivered less than 95%% of 60 frames a second\n");
      return Result{ratio, valid};
    };
    const Result whole = compare(Scene::wholeDisplay, "1920x1080, every pixel new every frame");
    const Result desktop = compare(Scene::desktop, "1920x1080, desktop painter at 60 fps");

    std::printf("\n%-34s %12s %12s %12s\n", "unchanged screen, 60 fps requested", "process %", "X server %", "total %");
    for (bool pointer : {false, true}) {
      Sample idle = measureOurs(rig.actor, *rig.registry, display, pointer, media::PixelFormat::bgra, 0);
      std::printf("%-34s %12.2f %12.2f %12.2f   (%.0f frames)\n", pointer ? "ours, pointer shown" : "ours, no pointer",
                  100 * idle.processSeconds / idle.wallSeconds, 100 * idle.serverSeconds / idle.wallSeconds,
                  100 * (idle.processSeconds + idle.serverSeconds) / idle.wallSeconds, idle.frames);
    }
    std::printf(
        "\nours/ffmpeg's grab (-c:v copy), medians: whole display %.2f (goal at most 1.05)%s, desktop %.2f "
        "(goal at most 0.50)%s\n",
        whole.ratio, whole.valid ? "" : " INVALID", desktop.ratio, desktop.valid ? "" : " INVALID");
    return 0;
  }

 private:
  static void print(const std::string& name, const Sample& sample, double ratio) {
    std::printf("%-36s %7.1f %11.3f %11.3f %11.3f", name.c_str(), sample.fps(), sample.processPerFrameMs(),
                sample.serverPerFrameMs(), sample.perFrameMs());
    if (ratio > 0) std::printf(" %7.2f", ratio);
    std::printf("\n");
  }

  // The sample with the median CPU per frame.
  static Sample median(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.perFrameMs() < b.perFrameMs(); });
    return samples[samples.size() / 2];
  }

  // `painting`: the X server's cores for the painting alone, taken out of its share.
  Sample measureOurs(HeadlessMainActor& actor, CaptureController& registry, const Uuid& display, bool pointer,
                     media::PixelFormat format, double painting) {
    CaptureConfiguration wanted;
    wanted.frameRate = 60;
    wanted.resolution = CaptureConfiguration::Resolution::native;
    wanted.showsCursor = pointer;
    wanted.pixelFormat = format;
    auto result = std::make_shared<std::optional<Expected<std::shared_ptr<DisplayCapture>, CaptureFailure>>>();
    spawnDetached(
        actor.executor(),
        [](std::shared_ptr<CaptureController> registry, Uuid display, CaptureConfiguration wanted,
           decltype(result) result) -> Task<void> {
          result->emplace(co_await registry->acquire(display, wanted));
        }(registry.shared_from_this(), display, wanted, result),
        "bench acquire");
    actor.runUntil([&] { return result->has_value(); }, 10s);
    if (!result->has_value() || !**result) {
      std::fprintf(stderr, "capture failed\n");
      std::exit(1);
    }
    auto capture = ***result;
    auto sink = std::make_shared<CountingSink>();
    capture->addSink(sink);
    // Past the start; the main actor has nothing to do meanwhile, so it is not run.
    std::this_thread::sleep_for(1s);
    const std::uint64_t framesBefore = sink->frames.load();
    const double ownBefore = ownSeconds();
    const double serverBefore = processSeconds(serverPid_);
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(measureSeconds_));
    Sample sample;
    sample.frames = static_cast<double>(sink->frames.load() - framesBefore);
    sample.processSeconds = ownSeconds() - ownBefore;
    sample.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    sample.serverSeconds = processSeconds(serverPid_) - serverBefore - painting * sample.wallSeconds;
    capture->removeSink(sink);
    registry.release(display, wanted);
    actor.runUntil([&] { return !capture->isRunning(); }, 5s);
    return sample;
  }

  // ffmpeg for `frames` frames with the codec `codec`: its CPU seconds, the server's, and the wall time.
  Sample runFfmpeg(const DisplayRect& region, bool pointer, int frames, const char* codec) {
    const double serverBefore = processSeconds(serverPid_);
    const auto wallBefore = std::chrono::steady_clock::now();
    int pid = spawn({"ffmpeg",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostdin",
                     "-f",
                     "x11grab",
                     "-draw_mouse",
                     pointer ? "1" : "0",
                     "-framerate",
                     "60",
                     "-video_size",
                     fmt::format("{}x{}", region.width, region.height),
                     "-i",
                     fmt::format("{}+{},{}", display_, region.x, region.y),
                     "-frames:v",
                     std::to_string(frames),
                     "-c:v",
                     codec,
                     "-f",
                     "null",
                     "-"});
    Sample sample;
    sample.processSeconds = pid > 0 ? reap(pid) : 0;
    sample.serverSeconds = processSeconds(serverPid_) - serverBefore;
    sample.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    sample.frames = frames;
    return sample;
  }

  Sample measureFfmpeg(const DisplayRect& region, bool pointer, const char* codec, double painting) {
    const int shortRun = 60;
    const int longRun = shortRun + static_cast<int>(measureSeconds_ * 60);
    Sample shorter = runFfmpeg(region, pointer, shortRun, codec);
    Sample longer = runFfmpeg(region, pointer, longRun, codec);
    Sample difference;
    difference.frames = longer.frames - shorter.frames;
    difference.processSeconds = longer.processSeconds - shorter.processSeconds;
    difference.serverSeconds = longer.serverSeconds - shorter.serverSeconds;
    difference.wallSeconds = longer.wallSeconds - shorter.wallSeconds;
    difference.serverSeconds -= painting * difference.wallSeconds;
    return difference;
  }

  // The X server's cores while only the painter works.
  double paintingCores() {
    std::this_thread::sleep_for(300ms);
    const double before = processSeconds(serverPid_);
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(measureSeconds_, 3.0)));
    return (processSeconds(serverPid_) - before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  }

  void startPainter(Scene scene, const DisplayRect& region) {
    const auto x = std::to_string(region.x), y = std::to_string(region.y);
    const auto width = std::to_string(region.width), height = std::to_string(region.height);
    animator_ = scene == Scene::wholeDisplay ? spawn({self_, "--animate", display_, x, y, width, height})
                                             : spawn({self_, "--desktop", display_, x, y, width, height, "60"});
    std::this_thread::sleep_for(500ms);
  }
  void stopPainter() {
    if (animator_ <= 0) return;
    ::kill(animator_, SIGTERM);
    reap(animator_);
    animator_ = -1;
    std::this_thread::sleep_for(300ms);
  }

  bench::PrivateXorg xorg_;
  std::string self_;
  double measureSeconds_;
  int rounds_;
  std::string display_;
  int serverPid_;
  int animator_ = -1;
};

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--animate")
    return jx::animate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  if (argc == 8 && std::string(argv[1]) == "--desktop")
    return jx::bench::DesktopPainter::run(
        argv[2], {std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])}, std::atoi(argv[7]));
  if (argc >= 2 && std::string(argv[1]) == "--profile") {
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    jx::Bench bench(std::filesystem::read_symlink("/proc/self/exe"), 5, 1);
    return bench.profile(seconds > 0 ? seconds : 5.0);
  }
  const double measureSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  jx::Bench bench(self, measureSeconds > 0 ? measureSeconds : 5.0, rounds > 0 ? rounds : 5);
  return bench.main();
}
