// The application binary, started as the run command starts it, in a private network where its fixed ports
// are its own: it brings back a saved virtual display and shares it with an app viewer, a browser (JPEG and
// WebRTC) and a media player, then quits in order on a signal.

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <future>
#include <regex>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/RecordingWindow.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;

// An interface with an address that carries the default route (a veth, as in a container), so the application
// has a LAN address to print.
void addLANInterface() {
  auto made = test::runCommand(
      "ip link add eth0 type veth peer name veth0 && ip addr add 10.77.0.1/24 dev eth0 && ip link set veth0 up && "
      "ip link set eth0 up && ip route add default dev eth0");
  ASSERT_EQ(made.exitCode, 0) << made.output;
}

TEST(ApplicationEndToEnd, ASavedDisplayIsSharedWithAnAppViewerABrowserAndAMediaPlayerUntilTheSignal) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  addLANInterface();
  auto& xorg = test::XorgServer::shared();
  const auto outlineBefore = xorg.outline();

  test::AppProcess app;
  const auto saved = test::saveDisplay(app, "Studio Panel", 1280, 720, test::seededUuid(7));
  app.start({.arguments = {"--headless"}, .display = xorg.display()});

  // The code and the addresses are printed for the user.
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  EXPECT_TRUE(app.waitFor("Display " + saved.id.string() + ": Studio Panel\n", 20s)) << app.output();
  EXPECT_NE(app.output().find("Viewer page: http://10.77.0.1:8377/"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("Stream link: http://10.77.0.1:8377/stream.mjpg?display=<display id>&token="),
            std::string::npos)
      << app.output();
  auto listening = test::runCommand("ss -Hltn");
  for (const char* port : {":8377 ", ":8378 ", ":8379 ", ":8380 ", ":8381 "})
    EXPECT_NE(listening.output.find(port), std::string::npos) << port << "\n" << listening.output;

  // The saved display is on, and painted.
  const auto outputs = test::virtualOutputs(xorg);
  ASSERT_EQ(outputs.size(), 1u) << xorg.xrandr("");
  const auto bounds = outputs.begin()->second;
  EXPECT_EQ(bounds.width, 1280);
  EXPECT_EQ(bounds.height, 720);
  auto painted = test::paint(xorg, bounds, 0xC02020);

  // An app viewer pairs with the printed code and decodes the display.
  test::TestViewer::Options options;
  options.port = 8378;
  options.codecs = {std::string(JXProtocol::codecH264)};
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  auto& viewer = **connected;
  ASSERT_TRUE(viewer.pairWithHello(*pin)) << app.log();
  // The saved display, then the built-in screen (screens are shared by default).
  auto offered = viewer.displays();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].id, saved.id);
  EXPECT_TRUE(offered[0].connected);
  EXPECT_TRUE(offered[1].screen);
  auto watching = viewer.watch(saved.id);
  ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>()) << app.log();
  auto seen = viewer.waitForColor({0xC0, 0x20, 0x20});
  ASSERT_TRUE(seen) << "frames " << viewer.frameCount() << ", decode failures " << viewer.decodeFailures();
  EXPECT_EQ(seen->width, 1280);
  EXPECT_EQ(viewer.decodeFailures(), 0);

  // A browser does the same over HTTPS, in Compatibility Streaming (JPEG) and in Efficient Streaming (WebRTC).
  auto shown = test::watchInBrowser("https://127.0.0.1:8380/", *pin, saved.id, "application-browser.png");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->near({0xC0, 0x20, 0x20})) << shown->text();
  auto webRTC = test::watchOverWebRTC("https://127.0.0.1:8380/", *pin, saved.id, "application-webrtc.png");
  ASSERT_TRUE(webRTC) << app.log();
  EXPECT_TRUE(webRTC->near({0xC0, 0x20, 0x20})) << webRTC->text();

  // A media player plays the display's stream link.
  const auto before = viewer.messageCount();
  viewer.send(JXProtocol::ClientMessage{JXProtocol::ClientMessage::StreamLink{}});
  auto link = viewer.waitFor<ServerMessage::StreamLink>(before);
  ASSERT_TRUE(link);
  test::TempFolder frames;
  const std::string url =
      "http://127.0.0.1:8377/stream.mjpg?display=" + saved.id.string() + "&token=" + link->token;
  auto player = std::async(std::launch::async, [&] {
    return test::runCommand("ffmpeg -nostdin -v error -y -i " + test::shellQuote(url) + " -frames:v 3 " +
                            test::shellQuote((frames.path() / "frame%d.jpg").string()));
  });
  // Capture sends changed pictures only: keep the display changing until the player has its frames.
  for (int step = 0; step < 300 && player.wait_for(100ms) != std::future_status::ready; ++step)
    painted = test::paint(xorg, bounds, step % 2 ? 0xC02020 : 0xC02021);
  ASSERT_EQ(player.wait_for(30s), std::future_status::ready);
  auto played = player.get();
  EXPECT_EQ(played.exitCode, 0) << played.output;
  EXPECT_TRUE(std::filesystem::exists(frames.path() / "frame3.jpg"));

  // The signal ends the run in order: both quit lines, the display off, a clean exit.
  viewer.close();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();
  const auto log = app.log();
  EXPECT_NE(log.find("quitting: stopping captures and displays"), std::string::npos) << log;
  EXPECT_NE(log.find("quitting: displays torn down"), std::string::npos) << log;
  EXPECT_TRUE(test::virtualOutputs(xorg).empty()) << xorg.xrandr("");
  EXPECT_EQ(xorg.outline(), outlineBefore);
}

// Remote control from the viewer page, through the application binary: with no address on the local network the
// run prints the page's loopback address for this computer; Chromium there pairs with the code typed as printed
// (with its space), watches over WebRTC, clicks the video at a known point of the display and types a letter; the X
// pointer goes there, the button is pressed, and the letter reaches the focused X client.
TEST(ApplicationEndToEnd, TheViewerPagePairsWithTheCodeAsShownAndControlsTheDisplay) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  const auto saved = test::saveDisplay(app, "Desk", 1280, 720, test::seededUuid(11));
  app.start({.arguments = {"--headless"}, .display = xorg.display()});

  // Only loopback here: the page is offered to this computer, with the stream-link form.
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  EXPECT_NE(app.output().find("Viewer page: http://127.0.0.1:8377/ (this computer only: no address on the local "
                              "network)\n"),
            std::string::npos)
      << app.output();
  EXPECT_NE(app.output().find("Stream link: http://127.0.0.1:8377/stream.mjpg?display=<display id>&token=<stream "
                              "link token>\n"),
            std::string::npos)
      << app.output();
  const auto outputs = test::virtualOutputs(xorg);
  ASSERT_EQ(outputs.size(), 1u) << xorg.xrandr("");
  const auto& output = outputs.begin()->second;
  // An X client covering the display, with the keyboard focus, records what arrives.
  test::RecordingWindow client(xorg.display(), static_cast<std::int16_t>(output.x), static_cast<std::int16_t>(output.y),
                               static_cast<std::uint16_t>(output.width), static_cast<std::uint16_t>(output.height));

  test::ViewerPage page("http://127.0.0.1:8377/", "webrtc");
  ASSERT_TRUE(page);
  auto& devTools = page.devTools();
  ASSERT_TRUE(page.waitUntil("!document.getElementById('pairing').hidden")) << page.chromium().log();
  devTools.evaluate("document.getElementById('pin').focus()");
  const std::string shown = pin->substr(0, 3) + " " + pin->substr(3);
  devTools.type(shown);
  EXPECT_EQ(devTools.evaluate("document.getElementById('pin').value"), shown) << "the field takes the code as shown";
  devTools.pressKey("Enter", "Enter", 13, "\r");
  const std::string watchButton = "document.querySelector('li[data-display=\"" + saved.id.string() + "\"] button')";
  ASSERT_TRUE(page.waitUntil(watchButton + " && !" + watchButton + ".disabled")) << app.log();
  devTools.evaluate(watchButton + ".click()");
  ASSERT_TRUE(page.waitUntil("receiver.state.watching === '" + saved.id.string() + "'"));
  ASSERT_TRUE(page.waitUntil("document.getElementById('video').videoWidth > 0", 30s)) << page.chromium().log();
  ASSERT_TRUE(page.waitUntil("receiver.state.control === 'allowed'")) << app.log();
  EXPECT_TRUE(page.waitUntil("/Efficient Streaming \\(WebRTC\\) · [1-9][0-9]* fps/.test("
                             "document.getElementById('frame-info').textContent)"))
      << devTools.evaluate("document.getElementById('frame-info').textContent").dump();
  page.screenshot("application-control.png");

  // The page point over the display's (320, 200), the video's letterboxing left out.
  const int targetX = 320, targetY = 200;
  auto point = devTools.evaluate("(() => { const r = receiver.control.pictureRect(); return [r.left + " +
                                 std::to_string(targetX + 0.5) + " / 1280 * r.width, r.top + " +
                                 std::to_string(targetY + 0.5) + " / 720 * r.height]; })()");
  ASSERT_TRUE(point.is_array()) << point.dump();
  const double x = point[0].get<double>(), y = point[1].get<double>();
  devTools.mouse("mouseMoved", x, y);
  devTools.mouse("mousePressed", x, y, "left", 1);
  const auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
  const int rootX = static_cast<int>(output.x) + targetX, rootY = static_cast<int>(output.y) + targetY;
  // Input goes through the browser, its data channel and the application: on a busy machine that takes seconds.
  constexpr auto kInputLimit = 15s;
  EXPECT_TRUE(client.waitFor(
      [&](const std::vector<test::RecordedEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const test::RecordedEvent& event) {
          return event.type == XCB_BUTTON_PRESS && event.detail == 1 && near(event.rootX, rootX) &&
                 near(event.rootY, rootY);
        });
      },
      kInputLimit))
      << "no press of button 1 at " << rootX << "," << rootY << "\n" << app.log();
  const auto location = xorg.run("xdotool getmouselocation --shell").output;
  std::smatch at;
  ASSERT_TRUE(std::regex_search(location, at, std::regex(R"(X=(\d+)\nY=(\d+))"))) << location;
  EXPECT_TRUE(near(std::stoi(at[1]), rootX) && near(std::stoi(at[2]), rootY)) << location;
  devTools.mouse("mouseReleased", x, y, "left", 0);
  EXPECT_TRUE(client.waitFor(
      [](const std::vector<test::RecordedEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const test::RecordedEvent& event) { return event.type == XCB_BUTTON_RELEASE; });
      },
      kInputLimit));

  // The click left the keyboard with the picture: a typed letter reaches the focused X client.
  client.clear();
  devTools.pressKey("KeyJ", "j", 'J', "j");
  EXPECT_TRUE(client.waitFor(
      [](const std::vector<test::RecordedEvent>& events) {
        return std::any_of(events.begin(), events.end(), [](const test::RecordedEvent& event) {
          return event.type == XCB_KEY_RELEASE && event.keysym == 'j';
        });
      },
      kInputLimit))
      << app.log();
  EXPECT_EQ(client.typedKeysyms(), std::vector<std::uint32_t>{'j'}) << app.log();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();
}

}  // namespace
}  // namespace jx
