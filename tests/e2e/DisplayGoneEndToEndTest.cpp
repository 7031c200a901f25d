// A display switched off while it is watched, against the application binary started as a user starts it (headless,
// in a private network where its fixed ports are its own): an app viewer is told why its watching ended and a new
// watch of the display is refused with the same reason; a stream link that plays it ends, and a new request for the
// link is refused.

#include <gtest/gtest.h>

#include <signal.h>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/RawClient.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;

constexpr std::uint16_t kStreamLinkPort = 8377, kAppViewerPort = 8378;

// The reason an error message of the server gives; none for any other message.
std::optional<std::string> reasonOf(const std::optional<ServerMessage>& message) {
  if (!message || !message->as<ServerMessage::Error>()) return std::nullopt;
  return message->as<ServerMessage::Error>()->reason;
}

TEST(DisplayGoneEndToEnd, AnAppViewerOfADisplaySwitchedOffIsToldAndAStreamLinkOnItEnds) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  const auto saved = test::saveDisplay(app, "Desk", 1280, 720, test::seededUuid(31));
  app.start({.arguments = {"--headless"}, .display = xorg.display()});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  std::string output;
  std::unique_ptr<test::PaintedWindow> painted;
  for (const auto& [name, bounds] : test::virtualOutputs(xorg)) {
    if (bounds.width != 1280 || bounds.height != 720) continue;
    output = name;
    // A still screen: the picture comes once and never changes.
    painted = test::paint(xorg, bounds, 0x3070C0);
  }
  ASSERT_FALSE(output.empty()) << xorg.xrandr("");

  test::TestViewer::Options options;
  options.port = kAppViewerPort;
  options.codecs = {std::string(JXProtocol::codecH264)};
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  auto& viewer = **connected;
  ASSERT_TRUE(viewer.pairWithHello(*pin)) << app.log();
  auto watching = viewer.watch(saved.id);
  ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>()) << app.log();
  ASSERT_TRUE(viewer.waitForColor({0x30, 0x70, 0xC0})) << app.log();

  // A media player on the display's stream link has the response's head.
  auto before = viewer.messageCount();
  viewer.send(ClientMessage{ClientMessage::StreamLink{}});
  auto link = viewer.waitFor<ServerMessage::StreamLink>(before);
  ASSERT_TRUE(link);
  const std::string request = "GET /stream.mjpg?display=" + saved.id.string() + "&token=" + link->token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  test::RawClient player(kStreamLinkPort);
  ASSERT_TRUE(player.connected() && player.write(request));
  const auto head = player.readUntil("--jxframe\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;

  before = viewer.messageCount();
  ASSERT_EQ(xorg.run("xrandr --output " + output + " --off").exitCode, 0);
  auto told =
      viewer.waitForMessage([](const ServerMessage& m) { return m.as<ServerMessage::Error>() != nullptr; }, before);
  EXPECT_EQ(reasonOf(told), "display unavailable") << app.log();
  // Its list shows the display off.
  const auto displays = viewer.displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays[0].id, saved.id);
  EXPECT_FALSE(displays[0].connected);

  // The player reads what was on its way, then the end.
  player.readToEnd(10s);
  EXPECT_TRUE(player.closedByPeer()) << app.log();

  // Watching it again is refused, and so is the stream link.
  EXPECT_EQ(reasonOf(viewer.watch(saved.id)), "display unavailable") << app.log();
  test::RawClient late(kStreamLinkPort);
  ASSERT_TRUE(late.connected() && late.write(request));
  const auto refused = late.readToEnd(10s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404 Not Found\r\n")) << refused;

  viewer.close();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();
}

}  // namespace
}  // namespace jx
