// The application binary, started as the run command starts it, in a private network where its fixed ports
// are its own: it brings back a saved virtual display and shares it with an app viewer, a browser (JPEG and
// WebRTC) and a media player, then quits in order on a signal.

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <regex>
#include <thread>

#include "displays/DisplayStore.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;

struct OutputGeometry {
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
};

// The virtual outputs that are on, as xrandr lists them.
std::vector<OutputGeometry> virtualOutputs(const test::XorgServer& xorg) {
  std::vector<OutputGeometry> found;
  static const std::regex line(R"((DUMMY[1-9][0-9]*) connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
  // xrandr may fail while the application changes a mode under it: ask again.
  auto listed = xorg.run("xrandr");
  for (int attempt = 0; attempt < 50 && listed.exitCode != 0; ++attempt) {
    std::this_thread::sleep_for(100ms);
    listed = xorg.run("xrandr");
  }
  for (std::sregex_iterator it(listed.output.begin(), listed.output.end(), line), end; it != end; ++it)
    found.push_back({(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5])});
  return found;
}

std::unique_ptr<test::PaintedWindow> paint(const test::XorgServer& xorg, const OutputGeometry& output,
                                           std::uint32_t rgb) {
  const auto width = static_cast<std::uint16_t>(output.width), height = static_cast<std::uint16_t>(output.height);
  return std::make_unique<test::PaintedWindow>(xorg.display(), static_cast<std::int16_t>(output.x),
                                               static_cast<std::int16_t>(output.y), width, height,
                                               std::vector<test::PaintedArea>{{0, 0, width, height, rgb}});
}

// A wired interface with an address, so the application has a LAN address to print.
void addLANInterface() {
  auto made = test::runCommand(
      "ip link add eth0 type veth peer name veth0 && ip addr add 10.77.0.1/24 dev eth0 && ip link set veth0 up && "
      "ip link set eth0 up");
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
  test::DeterministicRandom random(7);
  VirtualDisplayConfiguration saved;
  saved.id = Uuid::random(random);
  saved.name = "Studio Panel";
  saved.width = 1280;
  saved.height = 720;
  DisplayStore(DataFolder(app.dataFolder()), log::logger("store")).save({saved});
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
  auto outputs = virtualOutputs(xorg);
  ASSERT_EQ(outputs.size(), 1u) << xorg.xrandr("");
  EXPECT_EQ(outputs[0].width, 1280);
  EXPECT_EQ(outputs[0].height, 720);
  auto painted = paint(xorg, outputs[0], 0xC02020);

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
    painted = paint(xorg, outputs[0], step % 2 ? 0xC02020 : 0xC02021);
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
  EXPECT_TRUE(virtualOutputs(xorg).empty()) << xorg.xrandr("");
  EXPECT_EQ(xorg.outline(), outlineBefore);
}

}  // namespace
}  // namespace jx
