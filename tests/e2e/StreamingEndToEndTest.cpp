// The real pieces composed as the application composes them, against the private Xorg: the display manager
// with one virtual display, the capture registry on the X11 capture service, the stream coordinator with the
// real encoders, and the viewer server behind a WebSocket listener on a free loopback port. A viewer watches
// the virtual display and sees what is painted on it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/StreamCoordinator.h"
#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "net/HTTPListener.h"
#include "net/WebSocketListener.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
#include "server/ServerOverWebSocket.h"
#include "server/StreamServer.h"
#include "support/Chromium.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;

constexpr std::int64_t displayWidth = 1280, displayHeight = 720;

class StreamingEndToEndTest : public ::testing::Test {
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
  x11::RandrDisplays displays{actor, xorg.display()};
  JXVirtualDisplayBridge bridge{actor, displays};
  std::shared_ptr<VirtualDisplayManager> manager = VirtualDisplayManager::create(env, bridge, displays);
  ScreenDirectory screens{displays};
  x11::XScreenCaptureService service{actor, displays, xorg.display()};
  X11ScreenCaptureAccess access;
  std::shared_ptr<CaptureController> registry = CaptureController::create(env, *manager, &screens, service, access);
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<StreamCoordinator> coordinator;
  std::shared_ptr<WebSocketListener> listener;
  std::uint16_t port = 0;
  Uuid display;
  DisplayInfo placed;
  std::vector<std::unique_ptr<test::PaintedWindow>> paint;

  // Runs `work` on the server's strand and waits for it.
  template <class Work>
  auto onServer(Work work) {
    auto result = asio::post(server->executor(), std::packaged_task<decltype(work())()>(std::move(work)));
    result.wait();
    return result.get();
  }
  // Runs a blocking viewer call on another thread while the main actor keeps working.
  template <class Call>
  auto whileRunning(Call call) {
    auto result = std::async(std::launch::async, std::move(call));
    actor.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
  }
  void SetUp() override {
    manager->addCustomSize(displayWidth, displayHeight, false);
    ASSERT_TRUE(actor.runUntil([&] { return !manager->configurations().empty() || manager->lastError.get(); }, 15s));
    ASSERT_TRUE(actor.runUntil([&] { return !manager->displays().empty() || manager->lastError.get(); }, 15s));
    ASSERT_EQ(manager->lastError.get(), std::nullopt);
    const auto& live = manager->displays().back();
    display = live.id();
    auto info = manager->arrangement().display(live.handle->displayID());
    ASSERT_TRUE(info);
    placed = *info;
    const auto& configuration = manager->configurations().back();
    std::vector<DisplaySummary> offered{
        {display, configuration.name, int(displayWidth), int(displayHeight), false, true, false, false}};

    server = StreamServer::make(env, PairedDeviceStore(env.dataFolder),
                                [offered]() -> Task<std::vector<DisplaySummary>> { co_return offered; });
    coordinator = StreamCoordinator::create(env, server, registry, *manager, &screens, nullptr);
    listener = WebSocketListener::make(env, 0, nullptr);
    listener->onConnection = [weak = std::weak_ptr(server),
                              queue = listener->queue()](std::shared_ptr<WebSocketConnection> connection) {
      if (auto live = weak.lock())
        asio::post(live->executor(), [live, connection, queue] { live->acceptConnection(connection, queue); });
    };
    auto bound = asio::co_spawn(pool.executor(), listener->start(), asio::use_future);
    ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
    port = bound.get();
    onServer([&] {
      // Watchers reach the coordinator on the main actor, as in the application.
      server->setWatchersChangedHandler([this, weak = std::weak_ptr(coordinator)](const Uuid& changed) {
        spawnDetached(
            actor.executor(),
            [](std::weak_ptr<StreamCoordinator> weak, Uuid changed) -> Task<void> {
              if (auto live = weak.lock()) co_await live->refresh(changed);
            }(weak, changed),
            "refresh streams");
      });

      server->markRunning();
      server->setPin("482913");
      server->setRequiresPairing(true);
      server->setOfferedDisplays(offered);
    });
  }

  void TearDown() override {
    if (listener) listener->stop();
    if (server) onServer([&] { server->stop(); });
    if (coordinator) coordinator->stopAll();
    actor.runUntil([] { return false; }, 200ms);
    paint.clear();
    auto done = test::startTask(actor, manager->tearDownAllDisplays());
    actor.runUntil([&] { return *done; }, 15s);
    coordinator.reset();
    registry.reset();
    actor.runUntilIdle();
  }

  // Covers the whole virtual display with one colour.
  void paintDisplay(std::uint32_t rgb) {
    const auto& root = placed.rootBounds;
    paint.push_back(std::make_unique<test::PaintedWindow>(
        xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y),
        static_cast<std::uint16_t>(root.width), static_cast<std::uint16_t>(root.height),
        std::vector<test::PaintedArea>{
            {0, 0, static_cast<std::uint16_t>(root.width), static_cast<std::uint16_t>(root.height), rgb}}));
  }
};

TEST_F(StreamingEndToEndTest, AnAppViewerPairsWatchesAndSeesEachPaintedColour) {
  paintDisplay(0xC02020);
  test::TestViewer::Options options;
  options.port = port;
  options.codecs = {std::string(JXProtocol::codecH264)};
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  auto& viewer = **connected;

  // Pairing is required: a hello without the code is asked for it, then the code the server shows admits it.
  auto first = whileRunning([&] { return viewer.hello(); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->as<ServerMessage::PairingRequired>()) << first->encode().value_or("?");
  const auto pin = onServer([&] { return server->pin(); });
  ASSERT_TRUE(whileRunning([&] { return viewer.pairWithHello(pin); }));
  ASSERT_TRUE(viewer.token());
  auto shown = viewer.displays();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, display);
  EXPECT_FALSE(shown[0].locked);

  auto watching = whileRunning([&] { return viewer.watch(display); });
  ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>())
      << (watching ? watching->encode().value_or("?") : "");

  const test::RGBColor red{0xC0, 0x20, 0x20}, green{0x20, 0xB0, 0x40};
  auto seen = whileRunning([&] { return viewer.waitForColor(red); });
  ASSERT_TRUE(seen) << "frames " << viewer.frameCount() << ", decode failures " << viewer.decodeFailures() << " "
                    << viewer.lastDecodeFailure();
  EXPECT_EQ(seen->width, displayWidth);
  EXPECT_EQ(seen->height, displayHeight);
  EXPECT_EQ(seen->header.codec, FrameHeader::Codec::h264);

  const auto before = viewer.frameCount();
  paintDisplay(0x20B040);
  ASSERT_TRUE(whileRunning([&] { return viewer.waitForColor(green, before); }))
      << "latest " << (viewer.picture() ? viewer.picture()->centre().text() : "none");
  EXPECT_EQ(viewer.decodeFailures(), 0) << viewer.lastDecodeFailure();
  EXPECT_FALSE(viewer.acknowledged().empty());
}

// Until the server serves its own page, a listener beside it serves the page over plain HTTP with the
// WebSocket port filled in.
TEST_F(StreamingEndToEndTest, ABrowserPairsWithTheShownCodeAndShowsThePaintedDisplay) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  paintDisplay(0x2890DC);
  const auto page = test::renderReceiverPage(port, "test-host.local", R"("Test \/ Mac")");
  auto pages = HTTPListener::make(env, 0, nullptr, [page](const HTTPRequest& request) {
    if (request.path == "/") return HTTPOutcome::respond(HTTPResponse::html(page));
    return HTTPOutcome::respond(HTTPResponse::notFound());
  });
  const auto httpPort = test::runAndWait(pool.executor(), pages->start());

  test::TempFolder profile;
  test::Chromium chromium(profile.path(), {.url = "http://127.0.0.1:" + std::to_string(httpPort) + "/"});
  auto browser = test::DevTools::attach(chromium);
  ASSERT_TRUE(browser) << chromium.log();
  auto until = [&](const std::string& expression, std::chrono::milliseconds limit = 20s) {
    return whileRunning([&] { return browser->waitUntil(expression, limit); });
  };

  ASSERT_TRUE(until("!document.getElementById('pairing').hidden")) << chromium.log();
  const auto pin = onServer([&] { return server->pin(); });
  browser->evaluate("document.getElementById('pin').value = '" + pin +
                    "'; document.getElementById('pair-button').click()");
  const std::string watchButton = "document.querySelector('li[data-display=\"" + display.string() + "\"] button')";
  ASSERT_TRUE(until(watchButton + " && !" + watchButton + ".disabled"));
  browser->evaluate(watchButton + ".click()");
  ASSERT_TRUE(until("receiver.state.lastFrame !== null && receiver.state.acks >= 1"));

  auto png = browser->screenshotPNG();
  const auto saved = test::testOutputFolder() / "browser.png";
  {
    std::ofstream out(saved, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  std::cout << "screenshot: " << saved.string() << std::endl;
  auto picture = test::readPNG(png);
  ASSERT_TRUE(picture);
  auto rect = browser->evaluate(R"((() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2, r.width, window.devicePixelRatio];
    })())");
  ASSERT_TRUE(rect.is_array());
  const double scale = rect[3].get<double>();
  const int x = static_cast<int>(rect[0].get<double>() * scale);
  const int y = static_cast<int>(rect[1].get<double>() * scale);
  ASSERT_LT(x, picture->width);
  ASSERT_LT(y, picture->height);
  const std::uint32_t rgb = picture->rgbAt(x, y);
  const test::RGBColor shown{int(rgb >> 16), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)};
  EXPECT_TRUE(shown.near({0x28, 0x90, 0xDC})) << shown.text() << " in " << saved.string();
  pages->stop();
}

}  // namespace
}  // namespace jx
