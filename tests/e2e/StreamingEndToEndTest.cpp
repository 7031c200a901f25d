// The real pieces composed as the application composes them, against the private Xorg: the display manager
// with one virtual display, the capture registry on the X11 capture service, the stream coordinator with the
// real encoders, and the viewer server behind a WebSocket listener on a free loopback port, or started with its
// own listeners. Viewers watch the virtual display and see what is painted on it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <tuple>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/StreamCoordinator.h"
#include "capture/StreamingTestSupport.h"
#include "capture/XorgCaptureTest.h"
#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "net/HTTPListener.h"
#include "net/ServerIdentity.h"
#include "net/WebSocketListener.h"
#include "platform/media/JPEGCompressor.h"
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

class StreamingEndToEndTest : public test::XorgCaptureTest {
 protected:
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<StreamCoordinator> coordinator;
  std::shared_ptr<WebSocketListener> listener;
  std::uint16_t port = 0;
  Uuid display;
  DisplayInfo placed;
  std::vector<std::unique_ptr<test::PaintedWindow>> paint;
  // The server opens its own listeners (free ports, a TLS identity) instead of the test's WebSocket listener.
  bool startServer = false;

  // Runs `work` on the server's strand and waits for it.
  template <class Work>
  auto onServer(Work work) {
    return test::runOn(server->executor(), std::move(work));
  }
  // Runs a blocking viewer call on another thread while the main actor keeps working.
  template <class Call>
  auto whileRunning(Call call) {
    auto result = std::async(std::launch::async, std::move(call));
    actor.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
  }
  void SetUp() override {
    std::tie(display, placed) = addVirtualDisplay(displayWidth, displayHeight);
    ASSERT_FALSE(HasFailure());
    const auto& configuration = manager->configurations().back();
    std::vector<DisplaySummary> offered{
        {display, configuration.name, int(displayWidth), int(displayHeight), false, true, false, false}};

    StreamServer::Configuration serverConfiguration;
    serverConfiguration.requestedHTTPPort = serverConfiguration.requestedWebSocketPort = 0;
    serverConfiguration.requestedSecureWebSocketPort = serverConfiguration.requestedSecureHTTPPort = 0;
    serverConfiguration.advertise = false;
    serverConfiguration.identityLabel = std::string(ServerIdentity::kLabel);
    // The machine's ".local" name, which a browser's Host may name and a redirect then keeps.
    serverConfiguration.localHostName = [] { return std::optional<std::string>("studio.local"); };
    server = StreamServer::make(
        env, PairedDeviceStore(env.dataFolder), [offered]() -> Task<std::vector<DisplaySummary>> { co_return offered; },
        std::move(serverConfiguration));
    coordinator = StreamCoordinator::create(env, server, registry, *manager, &screens, nullptr);
    if (startServer) {
      connectCoordinator();
      onServer([&] {
        server->setPin("482913");
        server->setRequiresPairing(true);
      });
      auto started = asio::co_spawn(pool.executor(), server->start(), asio::use_future);
      ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
      started.get();
      return;
    }
    listener = WebSocketListener::make(env, 0, nullptr);
    listener->onConnection = [weak = std::weak_ptr(server),
                              queue = listener->queue()](std::shared_ptr<WebSocketConnection> connection) {
      if (auto live = weak.lock())
        asio::post(live->executor(), [live, connection, queue] { live->acceptConnection(connection, queue); });
    };
    auto bound = asio::co_spawn(pool.executor(), listener->start(), asio::use_future);
    ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
    port = bound.get();
    connectCoordinator();
    onServer([&] {
      server->markRunning();
      server->setPin("482913");
      server->setRequiresPairing(true);
      server->setOfferedDisplays(offered);
    });
  }

  // Watchers reach the coordinator on the main actor, as in the application.
  void connectCoordinator() {
    onServer([&] {
      server->setWatchersChangedHandler(test::refreshOnWatcherChange(coordinator, actor.executor()));
    });
  }

  void TearDown() override {
    if (listener) listener->stop();
    if (server) onServer([&] { server->stop(); });
    if (coordinator) coordinator->stopAll();
    actor.runUntil([] { return false; }, 200ms);
    paint.clear();
    run(manager->tearDownAllDisplays());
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

  // Headless Chromium opens the page at `url`, pairs with the code the server shows, watches the virtual display,
  // and its screenshot (kept in the test output) shows `expected` in the middle of the page's picture.
  void watchInBrowser(const std::string& url, const test::RGBColor& expected) {
    const auto pin = onServer([&] { return server->pin(); });
    auto shown = test::watchInBrowser(url, pin, display, "browser.png",
                                      [&](const std::function<bool()>& poll) { return whileRunning(poll); });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->near(expected)) << shown->text();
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
  const auto page = test::renderReceiverPage(port, "test-host.local", "Test / Mac");
  auto pages = HTTPListener::make(env, 0, nullptr, [page](const HTTPRequest& request) {
    if (request.path == "/") return HTTPOutcome::respond(HTTPResponse::html(page));
    return HTTPOutcome::respond(HTTPResponse::notFound());
  });
  const auto httpPort = test::runAndWait(pool.executor(), pages->start());

  watchInBrowser("http://127.0.0.1:" + std::to_string(httpPort) + "/", {0x28, 0x90, 0xDC});
  pages->stop();
}

// The server started as the application starts it, with its own listeners on free ports and a TLS identity.
class StartedServerEndToEndTest : public StreamingEndToEndTest {
 protected:
  StartedServerEndToEndTest() { startServer = true; }
};

TEST_F(StartedServerEndToEndTest, HealthStreamLinksAndTheRedirectOverTheServersOwnListeners) {
  paintDisplay(0xD0A020);
  const auto http = onServer([&] { return server->httpPort(); });
  const auto https = onServer([&] { return server->secureHTTPPort(); });
  ASSERT_TRUE(http && https);
  const std::string plain = "http://127.0.0.1:" + std::to_string(*http);
  EXPECT_EQ(test::runCommand("curl -s --max-time 10 " + plain + "/health").output, "ok");
  EXPECT_EQ(test::runCommand("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(*https) + "/health").output,
            "ok");

  // A media player reads the display through a stream link.
  const auto token = test::runAndWait(pool.executor(), server->streamLinkToken(display));
  test::TempFolder out;
  const std::string link = plain + "/stream.mjpg?display=" + display.string();
  // The capture sends only changed pictures: the display keeps changing, by one step of blue, until the player
  // has its five.
  auto player = std::async(std::launch::async, [&] {
    return test::runCommand("ffmpeg -nostdin -v error -y -i " + test::shellQuote(link + "&token=" + token) +
                            " -frames:v 5 " + test::shellQuote((out.path() / "frame%d.jpg").string()));
  });
  for (int step = 0; step < 200 && player.wait_for(0s) != std::future_status::ready; ++step) {
    paintDisplay(step % 2 ? 0xD0A020 : 0xD0A021);
    actor.runUntil([] { return false; }, 100ms);
  }
  ASSERT_EQ(player.wait_for(30s), std::future_status::ready);
  auto played = player.get();
  ASSERT_EQ(played.exitCode, 0) << played.output;
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(std::filesystem::exists(out.path() / ("frame" + std::to_string(i) + ".jpg"))) << i;
  std::ifstream in(out.path() / "frame5.jpg", std::ios::binary);
  std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = media::decompressJPEG(jpeg);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, displayWidth);
  ASSERT_EQ(image->height, displayHeight);
  const auto* centre =
      &image->bgra[(static_cast<std::size_t>(image->height / 2) * image->width + image->width / 2) * 4];
  const test::RGBColor seen{centre[2], centre[1], centre[0]};
  EXPECT_TRUE(seen.near({0xD0, 0xA0, 0x20})) << seen.text();

  // A wrong token is refused with the text a person can act on.
  auto refused =
      test::runCommand("curl -s --max-time 10 -w ' %{http_code}' " + test::shellQuote(link + "&token=wrong"));
  EXPECT_NE(refused.output.find(
                "pairing required; copy a new stream link from Vellumar Redozo, or turn off Require Pairing Code"),
            std::string::npos)
      << refused.output;
  EXPECT_TRUE(refused.output.ends_with(" 403")) << refused.output;

  // With browser encryption on, plain HTTP is sent to the HTTPS port.
  onServer([&] { server->setBrowserEncryption(true); });
  auto redirect = test::runCommand(
      "curl -s --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' "
      "-H 'Host: studio.local:8377' " +
      plain + "/");
  EXPECT_EQ(redirect.output, "302 https://studio.local:" + std::to_string(*https) + "/");
}

TEST_F(StartedServerEndToEndTest, ABrowserWatchesOverHTTPSFromTheServersOwnPage) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  paintDisplay(0x30C060);
  const auto https = onServer([&] { return server->secureHTTPPort(); });
  ASSERT_TRUE(https);
  watchInBrowser("https://127.0.0.1:" + std::to_string(*https) + "/", {0x30, 0xC0, 0x60});
}

}  // namespace
}  // namespace jx
