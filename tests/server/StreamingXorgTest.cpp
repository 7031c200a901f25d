// Capture on the private Xorg of the dummy driver, through the stream coordinator and its streamers, to the real
// viewer server and two viewers of one display in one feed, in real time: one acknowledges every frame at once,
// the other never does. The prompt one receives every frame without stalls; the silent one receives at most its
// window of frames per acknowledgement time-out, and after each skip it resumes at a key frame.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "capture/CaptureController.h"
#include "capture/StreamCoordinator.h"
#include "capture/StreamingTestSupport.h"
#include "capture/XorgCaptureTest.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
#include "protocol/JXProtocol.h"
#include "server/StreamServer.h"
#include "support/AnimatedWindow.h"
#include "support/PaintedWindow.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// A viewer at the other end of a connection: it keeps every frame with the time it arrived, and may acknowledge
// each one as it arrives.
class ViewerTransport final : public ClientTransport {
 public:
  struct Arrived {
    FrameHeader header;
    std::chrono::steady_clock::time_point at;
  };

  ViewerTransport(Uuid id, bool acks) : id_(id), acks_(acks) {}

  const Uuid& id() const override { return id_; }
  const std::string& remoteAddress() const override { return address_; }
  bool encrypted() const override { return false; }
  void start(const Executor&) override {}
  void sendText(std::string text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
  }
  void sendBinary(SharedBytes bytes) override {
    auto header = decodeFrameHeader(*bytes);
    if (!header) {
      std::lock_guard lock(mutex_);
      unreadable_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      arrived_.push_back({*header, std::chrono::steady_clock::now()});
    }
    if (acks_) onText(R"({"type":"ack","seq":)" + std::to_string(header->seq) + "}");
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  void receive(std::string text) { onText(std::move(text)); }
  std::vector<Arrived> arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  std::size_t arrivedCount() const {
    std::lock_guard lock(mutex_);
    return arrived_.size();
  }
  bool saw(std::string_view type) const {
    std::lock_guard lock(mutex_);
    return std::any_of(texts_.begin(), texts_.end(), [&](const std::string& text) {
      return text.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos;
    });
  }
  bool unreadable() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
  }

 private:
  const Uuid id_;
  const bool acks_;
  const std::string address_ = "127.0.0.1:50000";
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<Arrived> arrived_;
  bool unreadable_ = false;
  bool closed_ = false;
};

Task<std::vector<DisplaySummary>> provideDisplays(std::vector<DisplaySummary> displays) {
  co_return displays;
}

class StreamingXorgTest : public test::XorgCaptureTest {
 protected:
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<StreamCoordinator> coordinator;
  test::DeterministicRandom ids{99};

  void TearDown() override {
    if (server) onServer([&] { server->stop(); });
    if (coordinator) coordinator->stopAll();
    actor.runUntil([] { return false; }, 100ms);
    run(manager->tearDownAllDisplays());
    coordinator.reset();
    server.reset();
    registry.reset();
    actor.runUntilIdle();
  }

  template <class Work>
  void onServer(Work work) {
    test::runOn(server->executor(), std::move(work), &actor);
  }

  // The server offers the display to everybody; every change of its watchers refreshes the coordinator.
  void startServer(const DisplaySummary& offered) {
    server =
        StreamServer::make(env, PairedDeviceStore(env.dataFolder), [offered] { return provideDisplays({offered}); });
    coordinator = StreamCoordinator::create(env, server, registry, *manager, &screens, nullptr);
    onServer([&] {
      server->markRunning();
      server->setRequiresPairing(false);
      server->setOfferedDisplays({offered});
      server->setWatchersChangedHandler(test::refreshOnWatcherChange(coordinator, actor.executor()));
    });
  }
  std::shared_ptr<ViewerTransport> watchingViewer(const std::string& hello, const Uuid& display, bool acks) {
    auto viewer = std::make_shared<ViewerTransport>(Uuid::random(ids), acks);
    onServer([&] { server->acceptConnection(viewer, server->executor()); });
    viewer->receive(hello);
    EXPECT_TRUE(actor.runUntil([&] { return viewer->saw("welcome"); }, 10s));
    viewer->receive(R"({"type":"watch","display":")" + display.string() + "\"}");
    EXPECT_TRUE(actor.runUntil([&] { return viewer->saw("watching"); }, 10s));
    return viewer;
  }
};

TEST_F(StreamingXorgTest, ASilentViewerGetsItsWindowPerTimeOutAndResumesAtKeyFramesWhileThePromptOneGetsEveryFrame) {
  manager->addCustomSize(1024, 768, false);
  ASSERT_TRUE(actor.runUntil([&] { return !manager->displays().empty() || manager->lastError.get(); }, 15s));
  ASSERT_EQ(manager->lastError.get(), std::nullopt);
  const auto live = manager->displays().back();
  const auto info = manager->arrangement().display(live.handle->displayID());
  ASSERT_TRUE(info);
  const auto& root = info->rootBounds;
  test::PaintedWindow window(xorg.display(), static_cast<std::int16_t>(root.x), static_cast<std::int16_t>(root.y), 1024,
                             768, {{0, 0, 1024, 768, 0x3060A0}});
  // Frames keep coming: a square that changes colour faster than the capture rate.
  test::AnimatedWindow animator(xorg.display(), static_cast<std::int16_t>(root.x + 100),
                                static_cast<std::int16_t>(root.y + 100));
  startServer({live.id(), "Test", 1024, 768, false, true, false, false});

  struct Case {
    const char* hello;
    StreamFeed feed;
    std::size_t window;
  };
  const Case cases[] = {
      {R"({"type":"hello","kind":"ios","codecs":["h264"]})", StreamFeed::h264, 4},
      {R"({"type":"hello","kind":"browser","codecs":["jpeg"]})", StreamFeed::jpeg, JXProtocol::defaultMaxInFlight},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(rawValue(testCase.feed));
    auto prompt = watchingViewer(testCase.hello, live.id(), true);
    auto silent = watchingViewer(testCase.hello, live.id(), false);
    // Long enough for the silent viewer's window to be given up twice.
    const auto until = std::chrono::steady_clock::now() + 2 * JXProtocol::ackTimeout + 1s;
    actor.runUntil([] { return false; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    onServer([&] {
      server->connectionClosed(prompt->id(), std::nullopt);
      server->connectionClosed(silent->id(), std::nullopt);
    });
    ASSERT_TRUE(actor.runUntil([&] { return coordinator->streams().empty(); }, 10s));
    EXPECT_FALSE(prompt->unreadable());
    EXPECT_FALSE(silent->unreadable());

    // The prompt viewer: every frame from the first, in order, the ones the silent viewer was not sent included.
    const auto promptFrames = prompt->arrived();
    ASSERT_GE(promptFrames.size(), 20u);
    for (std::size_t i = 0; i < promptFrames.size(); ++i) ASSERT_EQ(promptFrames[i].header.seq, i + 1) << "frame " << i;
    EXPECT_TRUE(promptFrames.front().header.isKeyframe);

    // The silent viewer: a full window, then nothing until the window's first frame is overdue. The times are taken
    // as the server hands each frame over, before it notes its own send time: a window follows the one before it
    // by more than the time-out, whatever the machine's speed. Each run of consecutive frames after a skip starts
    // with a key frame.
    const auto silentFrames = silent->arrived();
    ASSERT_GE(silentFrames.size(), 2 * testCase.window);
    EXPECT_LE(silentFrames.size(), 4 * testCase.window);
    for (std::size_t i = testCase.window; i < silentFrames.size(); i += testCase.window)
      EXPECT_GT(silentFrames[i].at - silentFrames[i - testCase.window].at, JXProtocol::ackTimeout) << "frame " << i;
    EXPECT_TRUE(silentFrames.front().header.isKeyframe);
    int runs = 0;
    for (std::size_t i = 1; i < silentFrames.size(); ++i) {
      if (silentFrames[i].header.seq == silentFrames[i - 1].header.seq + 1) continue;
      ++runs;
      EXPECT_TRUE(silentFrames[i].header.isKeyframe) << "seq " << silentFrames[i].header.seq;
    }
    EXPECT_GE(runs, 2);
  }
}

}  // namespace
}  // namespace jx
