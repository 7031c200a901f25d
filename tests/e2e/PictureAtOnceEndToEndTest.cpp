// The application binary sharing a saved display on a still screen (nothing painted after the test's own colours)
// and on a moving one (a small window in a corner that changes all the time): every viewer that is owed a picture
// gets one within a second, although on the still screen the capture delivers nothing new. A viewer that joins a
// display another viewer of its feed watches (app H.264 and HEVC, browser JPEG, a second media player on the stream
// link), one that watches its display again, one that unwatches and watches again in one go, and one that resumes
// after it stopped acknowledging.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/AnimatedWindow.h"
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
using SteadyClock = std::chrono::steady_clock;

constexpr auto kAtOnce = 1s;

enum class ScreenMotion { still, moving };
enum class WatchedFeed { h264, hevc, jpeg, mjpeg };
enum class Occasion { joins, watchesAgain, unwatchesAndWatches, resumesAfterStall };

struct OwedPicture {
  const char* what;
  WatchedFeed feed;
  Occasion action;
};

const OwedPicture kOwedPictures[] = {
    {"a second app viewer in H.264", WatchedFeed::h264, Occasion::joins},
    {"a second app viewer in HEVC", WatchedFeed::hevc, Occasion::joins},
    {"a second browser in JPEG", WatchedFeed::jpeg, Occasion::joins},
    {"a second media player on the stream link", WatchedFeed::mjpeg, Occasion::joins},
    {"an app viewer that watches its display again", WatchedFeed::h264, Occasion::watchesAgain},
    {"a browser that watches its display again", WatchedFeed::jpeg, Occasion::watchesAgain},
    {"an app viewer that unwatches and watches in one go", WatchedFeed::h264, Occasion::unwatchesAndWatches},
    {"a browser that unwatches and watches in one go", WatchedFeed::jpeg, Occasion::unwatchesAndWatches},
    {"an app viewer that acknowledges again after a stall", WatchedFeed::h264, Occasion::resumesAfterStall},
    {"a browser that acknowledges again after a stall", WatchedFeed::jpeg, Occasion::resumesAfterStall},
};

// Well apart, so that a picture's centre tells them apart.
constexpr std::uint32_t kColours[] = {0x3070C0, 0xC05020, 0x20A060, 0xB0B020, 0x8030B0, 0x20B0B0, 0xD08090, 0x606060};

test::RGBColor rgbOf(std::uint32_t rgb) {
  return {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff), static_cast<int>(rgb & 0xff)};
}

// The application with one saved display, painted, and the viewers and players of one case.
class SharedDisplay {
 public:
  explicit SharedDisplay(ScreenMotion screen) : xorg_(test::XorgServer::shared()) {
    display_ = test::saveDisplay(app_, "Quiet Panel", 1280, 720, test::seededUuid(23)).id;
    app_.start({.arguments = {"--headless"}, .display = xorg_.display()});
    pin_ = app_.pairingCode(30s);
    const auto outputs = test::virtualOutputs(xorg_);
    if (!pin_ || outputs.size() != 1) return;
    bounds_ = outputs.begin()->second;
    // The colours leave the top rows to the moving corner.
    painted_ = bounds_;
    painted_.y += 32;
    painted_.height -= 32;
    paintNext();
    if (screen == ScreenMotion::moving)
      animation_ = std::make_unique<test::AnimatedWindow>(xorg_.display(), static_cast<std::int16_t>(bounds_.x + 8),
                                                          static_cast<std::int16_t>(bounds_.y + 8));
  }
  ~SharedDisplay() {
    animation_.reset();
    app_.stop(SIGTERM, 10s);
  }

  bool ready() const { return pin_.has_value() && bounds_.width > 0; }
  const Uuid& display() const { return display_; }
  test::AppProcess& app() { return app_; }
  test::RGBColor colour() const { return rgbOf(kColours[colour_ % std::size(kColours)]); }

  // The display shows the next colour.
  void paintNext() {
    ++colour_;
    auto next = test::paint(xorg_, painted_, kColours[colour_ % std::size(kColours)]);
    paint_ = std::move(next);
  }

  // A viewer of the feed (an app viewer, or a browser for JPEG), welcomed with the pairing or the token it gave.
  std::unique_ptr<test::TestViewer> viewer(WatchedFeed feed, bool acknowledges = true) {
    test::TestViewer::Options options;
    options.port = 8378;
    options.kind = feed == WatchedFeed::jpeg ? ClientKind::browser : ClientKind::ios;
    options.codecs = {feed == WatchedFeed::h264   ? std::string(JXProtocol::codecH264)
                      : feed == WatchedFeed::hevc ? std::string(JXProtocol::codecHEVC)
                                                  : std::string("jpeg")};
    options.acknowledges = acknowledges;
    auto connected = test::TestViewer::connect(options);
    if (!connected) {
      ADD_FAILURE() << "no viewer: " << connected.error().message();
      return nullptr;
    }
    auto& viewer = **connected;
    if (!token_) {
      if (!viewer.pairWithHello(*pin_)) return nullptr;
      token_ = viewer.token();
    } else if (auto welcome = viewer.hello(std::nullopt, token_); !welcome || !welcome->as<ServerMessage::Welcome>()) {
      ADD_FAILURE() << "not welcomed";
      return nullptr;
    }
    return std::move(*connected);
  }
  // A viewer of the feed that watches the display and has its first picture.
  std::unique_ptr<test::TestViewer> watching(WatchedFeed feed, bool acknowledges = true) {
    auto made = viewer(feed, acknowledges);
    if (!made || !watch(*made)) return nullptr;
    if (!made->waitForColor(colour())) {
      ADD_FAILURE() << "the first viewer got no picture";
      return nullptr;
    }
    return made;
  }
  bool watch(test::TestViewer& viewer) {
    auto answer = viewer.watch(display_);
    if (answer && answer->as<ServerMessage::Watching>()) return true;
    ADD_FAILURE() << "not watching: " << (answer ? answer->encode().value_or("?") : "no answer");
    return false;
  }

  // A stream link's token, asked for by an app viewer that watches the display.
  std::optional<std::string> streamLinkToken() {
    auto asking = viewer(WatchedFeed::h264);
    if (!asking || !watch(*asking)) return std::nullopt;
    const auto before = asking->messageCount();
    asking->send(ClientMessage{ClientMessage::StreamLink{}});
    auto link = asking->waitFor<ServerMessage::StreamLink>(before);
    return link ? std::optional(link->token) : std::nullopt;
  }

 private:
  test::XorgServer& xorg_;
  test::AppProcess app_;
  Uuid display_;
  std::optional<std::string> pin_;
  std::optional<std::string> token_;
  DisplayRect bounds_;
  DisplayRect painted_;
  std::size_t colour_ = 0;
  std::unique_ptr<test::PaintedWindow> paint_;
  std::unique_ptr<test::AnimatedWindow> animation_;
};

// A key frame (every JPEG picture is one) at or after `from` that shows the display came within a second of `since`.
// On a moving screen frames sent before `since` may come first.
void expectPictureAtOnce(test::TestViewer& viewer, std::size_t from, SteadyClock::time_point since,
                         const test::RGBColor& colour) {
  auto shown = viewer.waitForFrame(
      [&](const test::ViewerFrame& frame) { return frame.header.isKeyframe && frame.centre.near(colour); }, from);
  ASSERT_TRUE(shown) << "no picture; frames " << viewer.frameCount() << " (" << from << " before)";
  EXPECT_LE(shown->receivedAt - since, kAtOnce)
      << std::chrono::duration_cast<std::chrono::milliseconds>(shown->receivedAt - since).count() << " ms";
  EXPECT_EQ(viewer.decodeFailures(), 0) << viewer.lastDecodeFailure();
}

// A media player on the stream link: the time its first picture took.
std::optional<SteadyClock::duration> firstPicture(test::RawClient& player, const Uuid& display,
                                                  const std::string& token) {
  const auto since = SteadyClock::now();
  if (!player.write("GET /stream.mjpg?display=" + display.string() + "&token=" + token +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8377\r\n\r\n"))
    return std::nullopt;
  const auto read = player.readUntil("Content-Type: image/jpeg", 10s);
  if (read.find("Content-Type: image/jpeg") == std::string::npos) {
    ADD_FAILURE() << "no picture: " << read.substr(0, 300);
    return std::nullopt;
  }
  return SteadyClock::now() - since;
}

void joins(SharedDisplay& sharing, WatchedFeed feed) {
  if (feed == WatchedFeed::mjpeg) {
    auto token = sharing.streamLinkToken();
    ASSERT_TRUE(token);
    test::RawClient first(8377), second(8377);
    ASSERT_TRUE(firstPicture(first, sharing.display(), *token));
    auto took = firstPicture(second, sharing.display(), *token);
    ASSERT_TRUE(took);
    EXPECT_LE(*took, kAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms";
    return;
  }
  auto neighbour = sharing.watching(feed);
  ASSERT_TRUE(neighbour);
  auto newcomer = sharing.viewer(feed);
  ASSERT_TRUE(newcomer);
  const auto since = SteadyClock::now();
  ASSERT_TRUE(sharing.watch(*newcomer));
  expectPictureAtOnce(*newcomer, 0, since, sharing.colour());
}

void watchesAgain(SharedDisplay& sharing, WatchedFeed feed, bool unwatchesFirst) {
  auto viewer = sharing.watching(feed);
  ASSERT_TRUE(viewer);
  // Another viewer keeps the feed running throughout.
  auto neighbour = sharing.viewer(feed);
  ASSERT_TRUE(neighbour && sharing.watch(*neighbour));
  ASSERT_TRUE(viewer->settle());
  const auto from = viewer->frameCount();
  const auto since = SteadyClock::now();
  if (unwatchesFirst) {
    viewer->unwatch();
    viewer->send(ClientMessage{ClientMessage::Watch{sharing.display()}});
  } else {
    ASSERT_TRUE(sharing.watch(*viewer));
  }
  expectPictureAtOnce(*viewer, from, since, sharing.colour());
}

// The viewer stops acknowledging until its window is full and it skipped a picture its neighbour took. False when
// its window was given up meanwhile (the acknowledgement time-out), so that it took a frame after all.
bool stall(SharedDisplay& sharing, test::TestViewer& viewer, test::TestViewer& neighbour, std::size_t window) {
  viewer.ack(viewer.frames().back().header.seq);
  if (!viewer.settle()) return false;
  const std::size_t base = viewer.frameCount();
  for (std::size_t painted = 0; viewer.frameCount() < base + window; ++painted) {
    if (painted > window + 4) return false;
    const auto before = neighbour.frameCount();
    sharing.paintNext();
    if (!neighbour.waitForColor(sharing.colour(), before) || !viewer.settle()) return false;
  }
  const auto before = neighbour.frameCount();
  sharing.paintNext();
  return neighbour.waitForColor(sharing.colour(), before) && viewer.settle() && viewer.frameCount() == base + window;
}

void resumesAfterStall(SharedDisplay& sharing, WatchedFeed feed) {
  auto viewer = sharing.watching(feed, false);
  ASSERT_TRUE(viewer);
  viewer->ack(viewer->frames().back().header.seq);
  auto neighbour = sharing.watching(feed);
  ASSERT_TRUE(neighbour);
  const auto window = static_cast<std::size_t>(viewer->welcome()->maxInFlight);
  bool stalled = false;
  for (int attempt = 0; attempt < 3 && !stalled; ++attempt) stalled = stall(sharing, *viewer, *neighbour, window);
  ASSERT_TRUE(stalled) << "the viewer's window never filled without a time-out";
  const auto from = viewer->frameCount();
  const auto since = SteadyClock::now();
  viewer->ack(viewer->frames().back().header.seq);
  expectPictureAtOnce(*viewer, from, since, sharing.colour());
}

class PictureAtOnceEndToEnd : public ::testing::TestWithParam<ScreenMotion> {};

TEST_P(PictureAtOnceEndToEnd, EveryViewerOwedAPictureGetsOneWithinASecond) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  SharedDisplay sharing(GetParam());
  ASSERT_TRUE(sharing.ready()) << sharing.app().output() << sharing.app().log();
  for (const OwedPicture& c : kOwedPictures) {
    SCOPED_TRACE(c.what);
    const bool failedBefore = HasFailure();
    switch (c.action) {
      case Occasion::joins:
        joins(sharing, c.feed);
        break;
      case Occasion::watchesAgain:
        watchesAgain(sharing, c.feed, false);
        break;
      case Occasion::unwatchesAndWatches:
        watchesAgain(sharing, c.feed, true);
        break;
      case Occasion::resumesAfterStall:
        resumesAfterStall(sharing, c.feed);
        break;
    }
    if (!failedBefore && HasFailure()) ADD_FAILURE() << sharing.app().log();
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, PictureAtOnceEndToEnd, ::testing::Values(ScreenMotion::still, ScreenMotion::moving),
                         [](const auto& info) {
                           return std::string(info.param == ScreenMotion::still ? "Still" : "Moving");
                         });

}  // namespace
}  // namespace jx
