// The application binary shares a saved virtual display with an app viewer (H.264) and a browser viewer (JPEG over
// the WebSocket) while another client switches the display to another mode, as a desktop's display settings do:
// within a second both feeds carry the new size, each starting with a key frame, the decoded picture is not
// stretched, the display list says the new size, and a newcomer gets the new size too. On a still screen and on a
// moving one.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/AnimatedWindow.h"
#include "support/AppProcess.h"
#include "support/BoundingBox.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;

constexpr std::uint16_t kViewerPort = 8378;
constexpr std::uint32_t kSquareColour = 0xE0E020;
const test::RGBColor kSquare{0xE0, 0xE0, 0x20};
// The square painted on the display, in its pixels; it lies within every size the test switches to.
constexpr int kSquareLeft = 100, kSquareTop = 100, kSquareSide = 300;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The bounding box of the square's colour in the top left 600 × 600 pixels of a decoded picture (the moving part of
// the screen lies outside).
std::optional<DisplayRect> squareIn(const test::ViewerPicture& picture) {
  const DisplayRect corner{0, 0, std::min(picture.width, 600), std::min(picture.height, 600)};
  return test::boundingBox(corner, [&](std::int64_t x, std::int64_t y) {
    return picture.colorAt(static_cast<int>(x), static_cast<int>(y)).near(kSquare, 40);
  });
}

std::string describe(const std::optional<DisplayRect>& box) {
  if (!box) return "none";
  return std::to_string(box->x) + "," + std::to_string(box->y) + " " + std::to_string(box->width) + "x" +
         std::to_string(box->height);
}

std::unique_ptr<test::TestViewer> pairedViewer(ClientKind kind, std::string_view codec, const std::string& pin) {
  test::TestViewer::Options options;
  options.port = kViewerPort;
  options.kind = kind;
  options.name = kind == ClientKind::browser ? "Browser" : "App";
  options.codecs = {std::string(codec)};
  auto connected = test::TestViewer::connect(options);
  EXPECT_TRUE(connected) << connected.error().message();
  if (!connected) return nullptr;
  EXPECT_TRUE((*connected)->pairWithHello(pin));
  return std::move(*connected);
}

// What one viewer received since a mode change to `size` that happened at `changed`: its first frame of that size
// came within a second and is a key frame, every later frame has that size too, the picture shows the square
// square and where it was, and its list says the display's new size.
void expectFollowed(test::TestViewer& viewer, const char* name, std::size_t from, Size size,
                    std::chrono::steady_clock::time_point changed, const Uuid& display) {
  SCOPED_TRACE(name);
  const auto isNew = [&](const test::ViewerFrame& frame) {
    return static_cast<int>(frame.header.width) == size.width && static_cast<int>(frame.header.height) == size.height;
  };
  auto decoded = viewer.waitForFrame(isNew, from);
  ASSERT_TRUE(decoded) << "no decoded frame of " << size.width << "x" << size.height << "; " << viewer.frameCount()
                       << " frames, decode failures " << viewer.decodeFailures() << " " << viewer.lastDecodeFailure();
  const auto frames = viewer.frames();
  auto first = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end(), isNew);
  ASSERT_NE(first, frames.end());
  EXPECT_LE(first->receivedAt - changed, 1s) << "the first frame of the new size came late";
  EXPECT_TRUE(first->header.isKeyframe) << "the new size starts with a key frame";
  for (auto later = first; later != frames.end(); ++later)
    EXPECT_TRUE(isNew(*later)) << "frame " << later->header.seq << " is " << later->header.width << "x"
                               << later->header.height;
  EXPECT_EQ(viewer.decodeFailures(), 0) << viewer.lastDecodeFailure();

  // The newest picture, decoded from frames of the new size only, shows the square as painted.
  auto picture = viewer.picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ((Size{picture->width, picture->height}), size);
  const auto box = squareIn(*picture);
  ASSERT_TRUE(box) << "no square in the picture";
  EXPECT_NEAR(box->x, kSquareLeft, 2) << describe(box);
  EXPECT_NEAR(box->y, kSquareTop, 2) << describe(box);
  EXPECT_NEAR(box->width, kSquareSide, 3) << "stretched: " << describe(box);
  EXPECT_NEAR(box->height, kSquareSide, 3) << "stretched: " << describe(box);

  // The list is pushed again with the display's new size.
  auto listed = viewer.waitForMessage([&](const ServerMessage& message) {
    const auto* list = message.as<ServerMessage::Displays>();
    if (!list) return false;
    return std::any_of(list->displays.begin(), list->displays.end(), [&](const DisplaySummary& summary) {
      return summary.id == display && summary.width == size.width && summary.height == size.height;
    });
  });
  EXPECT_TRUE(listed) << "no display list with the new size";
}

TEST(ModeChangeEndToEnd, ViewersOfADisplaySwitchedToAnotherModeGetItsNewSizeAtOnceUnstretched) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  const auto saved = test::saveDisplay(app, "Desk", 1280, 720, test::seededUuid(23));
  app.start({.arguments = {"--headless"}, .display = xorg.display()});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  const auto outputs = test::virtualOutputs(xorg);
  ASSERT_EQ(outputs.size(), 1u) << xorg.xrandr("");
  const std::string output = outputs.begin()->first;
  const DisplayRect root = outputs.begin()->second;
  ASSERT_EQ(root.width, 1280);

  // Black over the display at every size it takes, and the square near its top left.
  test::PaintedWindow painted(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y),
                              1280, 768, {{kSquareLeft, kSquareTop, kSquareSide, kSquareSide, kSquareColour}});
  painted.warpPointer(5, 5);

  auto app264 = pairedViewer(ClientKind::ios, JXProtocol::codecH264, *pin);
  auto browser = pairedViewer(ClientKind::browser, JXProtocol::codecJPEG, *pin);
  ASSERT_TRUE(app264 && browser) << app.log();
  for (auto* viewer : {app264.get(), browser.get()}) {
    auto watching = viewer->watch(saved.id);
    ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>()) << app.log();
    ASSERT_TRUE(viewer->waitForFrame([](const test::ViewerFrame& frame) { return frame.header.width == 1280; }))
        << app.log();
  }

  // The modes a desktop's display settings offer: the server's own, added to the output.
  for (const char* mode : {"1024x768", "1280x720"}) xorg.xrandr("--addmode " + output + " " + mode);
  struct Case {
    const char* name;
    bool moving;
    const char* mode;
    Size size;
  };
  const Case cases[] = {
      {"still screen, 1280x720 to 1024x768", false, "1024x768", {1024, 768}},
      {"moving screen, back to 1280x720", true, "1280x720", {1280, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::AnimatedWindow> animator;
    if (c.moving)
      animator.emplace(xorg.display(), static_cast<std::int16_t>(root.x + 700),
                       static_cast<std::int16_t>(root.y + 500));
    const auto fromApp = app264->frameCount(), fromBrowser = browser->frameCount();
    xorg.xrandr("--output " + output + " --mode " + c.mode);
    const auto changed = std::chrono::steady_clock::now();
    expectFollowed(*app264, "app viewer, H.264", fromApp, c.size, changed, saved.id);
    expectFollowed(*browser, "browser viewer, JPEG", fromBrowser, c.size, changed, saved.id);

    // A newcomer to the running feeds is offered the new size and sent a picture of it at once, on a still screen
    // too (the feed encodes its last picture again for it).
    auto newcomer = pairedViewer(ClientKind::ios, JXProtocol::codecH264, *pin);
    ASSERT_TRUE(newcomer);
    auto welcome = newcomer->welcome();
    ASSERT_TRUE(welcome);
    auto offered = std::find_if(welcome->displays.begin(), welcome->displays.end(),
                                [&](const DisplaySummary& summary) { return summary.id == saved.id; });
    ASSERT_NE(offered, welcome->displays.end());
    EXPECT_EQ((Size{offered->width, offered->height}), c.size);
    ASSERT_TRUE(newcomer->watch(saved.id));
    const auto watched = std::chrono::steady_clock::now();
    auto first = newcomer->waitForFrame([](const test::ViewerFrame&) { return true; });
    ASSERT_TRUE(first) << app.log();
    EXPECT_LT(std::chrono::steady_clock::now() - watched, 1s) << "the newcomer's first frame came late";
    const auto frames = newcomer->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ((Size{int(frames.front().header.width), int(frames.front().header.height)}), c.size);
    EXPECT_TRUE(frames.front().header.isKeyframe);
    newcomer->close();
  }

  app264->close();
  browser->close();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();
}

}  // namespace
}  // namespace jx
