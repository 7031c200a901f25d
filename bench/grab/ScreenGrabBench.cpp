// Screen grabs over MIT-SHM and the thumbnail downscale, on a private Xorg of the dummy driver started
// for the run (scripts/xorg-dummy). Run: scripts/bench (or build with -DJX_BUILD_BENCH=ON and run
// ScreenGrabBench). What to compare: a grab of 1920x1080 should stay far below a frame time at 60 Hz
// (16.7 ms); the shared capture grabs once per frame. References in the same run: a plain GetImage without
// shared memory, and libyuv's ARGB box scale.

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXorg.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/XShmScreenGrabber.h"

namespace {

// One server for the whole run, big enough for a 3840x2160 grab.
class Server {
 public:
  Server() { jx::bench::runCommand("DISPLAY=" + xorg_.display() + " xrandr --fb 3840x2160"); }
  const std::string& display() const { return xorg_.display(); }

 private:
  jx::bench::PrivateXorg xorg_;
};

Server& server() {
  static Server instance;
  return instance;
}

std::unique_ptr<jx::x11::XShmScreenGrabber> openGrabber() {
  auto grabber = jx::x11::XShmScreenGrabber::open(server().display());
  return grabber ? std::move(*grabber) : nullptr;
}

void grab(benchmark::State& state) {
  auto grabber = openGrabber();
  if (!grabber) return state.SkipWithError("no grabber");
  jx::DisplayRect rect{0, 0, state.range(0), state.range(1)};
  for (auto _ : state) {
    auto view = grabber->grab(rect);
    if (!view) return state.SkipWithError(view.error().message.c_str());
    benchmark::DoNotOptimize(view->data);
  }
  state.SetBytesProcessed(state.iterations() * rect.width * rect.height * 4);
}
BENCHMARK(grab)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// The reference: the same pixels through the X connection's socket.
void referenceGetImage(benchmark::State& state) {
  xcb_connection_t* c = xcb_connect(server().display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (auto _ : state) {
    auto* reply =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 1920, 1080, ~0u), nullptr);
    if (!reply) return state.SkipWithError("GetImage failed");
    benchmark::DoNotOptimize(xcb_get_image_data(reply));
    std::free(reply);
  }
  xcb_disconnect(c);
}
BENCHMARK(referenceGetImage)->Unit(benchmark::kMillisecond);

void grabIntoBuffer(benchmark::State& state) {
  auto grabber = openGrabber();
  if (!grabber) return state.SkipWithError("no grabber");
  jx::media::BgraImage image(1920, 1080);
  for (auto _ : state) {
    if (!grabber->grabInto({0, 0, 1920, 1080}, image.view())) return state.SkipWithError("grab failed");
  }
}
BENCHMARK(grabIntoBuffer)->Unit(benchmark::kMillisecond);

void thumbnail(benchmark::State& state) {
  jx::media::BgraImage source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  jx::media::BgraImage target(480, static_cast<int>(state.range(1) * 480 / state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(jx::media::scaleBgra(source.view(), target.view()));
}
BENCHMARK(thumbnail)->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// The reference: libyuv's ARGB scaler (which interpolates at ratios that are not whole numbers).
void referenceLibyuvScale(benchmark::State& state) {
  jx::media::BgraImage source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  jx::media::BgraImage target(480, static_cast<int>(state.range(1) * 480 / state.range(0)));
  for (auto _ : state)
    libyuv::ARGBScale(source.view().data, source.bytesPerRow(), source.width(), source.height(), target.view().data,
                      target.bytesPerRow(), target.width(), target.height(), libyuv::kFilterBox);
}
BENCHMARK(referenceLibyuvScale)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
