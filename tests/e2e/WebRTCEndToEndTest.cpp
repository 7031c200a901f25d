// WebRTC as the application composes it: the sharing controller over the private Xorg with its own listeners on
// free ports, in a private network. Headless Chromium loads the viewer page over HTTPS, pairs, and plays a virtual
// display painted red over WebRTC, in H.264 and then VP8; a frame-rate limit given to its device from this side
// changes the rate it receives.

#include <gtest/gtest.h>

#include <future>

#include "capture/CaptureTestSupport.h"
#include "sharing/ServerController.h"
#include "sharing/X11SharingPlatform.h"
#include "support/AnimatedWindow.h"
#include "support/Chromium.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

class WebRTCEndToEndTest : public ::testing::Test {
 protected:
  test::XorgServer& xorg = test::XorgServer::shared();
  HeadlessMainActor actor;
  SystemClock clock;
  test::DeterministicRandom random;
  SettingsStore settings;
  test::TempFolder folder;
  DataFolder dataFolder{folder.path() / "data"};
  ThreadPool pool{4};
  Environment env{actor, pool, clock, random, settings, dataFolder, true};
  std::optional<X11SharingPlatform> platform;
  std::shared_ptr<ServerController> controller;
  std::vector<std::unique_ptr<test::PaintedWindow>> painted;
  std::unique_ptr<test::AnimatedWindow> animated;

  void SetUp() override {
    test::runOn(actor.executor(), [&] { platform.emplace(actor, xorg.display()); }, &actor);
  }
  void TearDown() override {
    animated.reset();
    painted.clear();
    if (!controller) return;
    run(controller->stop());
    run(controller->manager().tearDownAllDisplays());
    actor.runUntil([&] { return controller.use_count() == 1; }, 5s);
    test::runOn(actor.executor(), [&] { controller.reset(); }, &actor);
  }

  void run(Task<void> task) {
    auto done = test::startTask(actor, std::move(task));
    ASSERT_TRUE(actor.runUntil([&] { return *done; }, 20s));
  }
  template <class Work>
  auto onMain(Work work) {
    return test::runOn(actor.executor(), std::move(work), &actor);
  }
  // Runs a blocking browser call on another thread while the main actor keeps working.
  bool whileRunning(const std::function<bool()>& call) {
    auto result = std::async(std::launch::async, call);
    actor.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s);
    return result.get();
  }
  void pause(std::chrono::milliseconds duration) { actor.runUntil([] { return false; }, duration); }

  // A 1280x720 virtual display, painted red, with a small square in its corner that changes all the time so the
  // capture always has new frames.
  Uuid paintedDisplay() {
    onMain([&] { controller->manager().addCustomSize(1280, 720, false); });
    EXPECT_TRUE(actor.runUntil([&] { return !controller->manager().displays().empty(); }, 15s));
    const auto id = controller->manager().configurations().back().id;
    const auto bounds = onMain([&] {
      const auto active = controller->manager().activeDisplay(id);
      const auto displays = platform->services().displays.activeDisplays();
      const auto* info = active ? findDisplay(displays, active->handle->displayID()) : nullptr;
      return info ? info->rootBounds : DisplayRect{};
    });
    EXPECT_EQ(bounds.width, 1280);
    const auto x = static_cast<std::int16_t>(bounds.x), y = static_cast<std::int16_t>(bounds.y);
    painted.push_back(std::make_unique<test::PaintedWindow>(
        xorg.display(), x, y, 1280, 720, std::vector<test::PaintedArea>{{0, 0, 1280, 720, 0xD02020}}));
    animated = std::make_unique<test::AnimatedWindow>(xorg.display(), x, y);
    return id;
  }

  // Frames the page decoded over `window`, as a rate.
  double measuredFrameRate(test::ViewerPage& page, std::chrono::milliseconds window = 3000ms) {
    auto before = page.webRTCStats();
    const auto start = std::chrono::steady_clock::now();
    pause(window);
    auto after = page.webRTCStats();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!before || !after) return 0;
    return ((*after)["framesDecoded"].get<double>() - (*before)["framesDecoded"].get<double>()) / seconds;
  }
};

TEST_F(WebRTCEndToEndTest, ABrowserPlaysAPaintedDisplayOverWebRTCInBothCodecsAndFollowsItsDeviceLimit) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ServerController::Options options;
  options.ports = {0, 0, 0, 0, 0};
  options.advertise = false;
  options.watchNetwork = false;
  options.pin = "482913";
  onMain([&] { controller = ServerController::create(env, platform->services(), std::move(options)); });
  const Uuid display = paintedDisplay();
  run(controller->start());
  // The browser preset turns WebRTC on (the test runner starts with it off): H.264, 30 fps, lowest latency.
  onMain([&] { controller->applyBrowserPreset(BrowserPreset::standard); });
  ASSERT_TRUE(actor.runUntil([&] { return controller->webRTC().adapter() != nullptr; }, 10s));
  pause(200ms);

  const auto https = controller->secureHTTPPort();
  ASSERT_TRUE(https);
  test::ViewerPage page("https://127.0.0.1:" + std::to_string(*https) + "/", "webrtc",
                        [&](const std::function<bool()>& poll) { return whileRunning(poll); });
  ASSERT_TRUE(page);
  ASSERT_TRUE(page.pairAndWatch("482913", display)) << page.chromium().log();

  // Decoded, red in the middle, and still decoding.
  auto decodedRed = [&](const std::string& codec) {
    std::optional<json::Json> stats;
    std::optional<test::RGBColor> centre;
    for (int i = 0; i < 150; ++i) {
      stats = page.webRTCStats();
      centre = page.videoCentre();
      // The size comes into the browser's statistics a little after the first decoded frame.
      if (stats && (*stats)["framesDecoded"].get<double>() > 0 && (*stats)["codec"] == codec &&
          (*stats)["width"] == 1280 && centre && centre->near({0xD0, 0x20, 0x20}))
        break;
      pause(100ms);
    }
    ASSERT_TRUE(stats) << page.chromium().log();
    EXPECT_EQ((*stats)["codec"], codec) << stats->dump();
    EXPECT_EQ((*stats)["width"], 1280) << stats->dump();
    ASSERT_TRUE(centre);
    EXPECT_TRUE(centre->near({0xD0, 0x20, 0x20})) << centre->text();
    const double decoded = (*stats)["framesDecoded"].get<double>();
    pause(1s);
    auto later = page.webRTCStats();
    ASSERT_TRUE(later);
    EXPECT_GT((*later)["framesDecoded"].get<double>(), decoded);
  };
  decodedRed("H264");
  page.screenshot("webrtc-h264.png");
  const auto viewers = onMain([&] { return controller->clients(); });
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_TRUE(viewers[0].usesWebRTC);

  // The shared rate is 30; this device is given 10 from the Mac's side, then its limit is cleared.
  const double shared = measuredFrameRate(page);
  EXPECT_GT(shared, 20) << shared;
  const auto device = *viewers[0].device;
  onMain([&] { controller->webRTC().setViewerLimits(10, std::nullopt, device, viewers[0].name); });
  pause(1s);
  const double limited = measuredFrameRate(page);
  EXPECT_LT(limited, 14) << limited;
  EXPECT_GT(limited, 5) << limited;
  onMain([&] { controller->webRTC().setViewerLimits(std::nullopt, std::nullopt, device, viewers[0].name); });
  pause(1s);
  const double cleared = measuredFrameRate(page);
  EXPECT_GT(cleared, 20);
  std::cout << "frames a second: " << shared << " shared, " << limited << " with the device's limit, " << cleared
            << " once cleared" << std::endl;

  // VP8: the page is offered again and answers by itself.
  onMain([&] { controller->webRTC().setCodec(WebRTCCodec::vp8); });
  decodedRed("VP8");
  page.screenshot("webrtc-vp8.png");
}

}  // namespace
}  // namespace jx
