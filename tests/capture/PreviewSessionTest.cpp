// The preview's own logic without its window: the one-slot mailbox between the capture queue and the window,
// the statistics line, and the session's hold on the shared capture: started, read once a second, given back
// exactly once, also when the window closed while the capture was still being acquired.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "capture/FakeCaptureTest.h"
#include "capture/PreviewSession.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

class CountingDeniedAccess final : public ScreenCaptureAccess {
 public:
  int requests = 0;
  bool preflight() override { return false; }
  bool request() override {
    ++requests;
    return false;
  }
};

media::PixelBufferRef frameOf(int width) {
  return media::PixelBuffer::create(media::PixelFormat::bgra, width, 10);
}

TEST(FrameMailbox, KeepsOnlyTheNewestFrameAndWakesTheReaderOncePerTake) {
  FrameMailbox mailbox;
  int wakes = 0;
  mailbox.onArrival([&] { ++wakes; });
  EXPECT_EQ(mailbox.take(), nullptr);
  mailbox.put(frameOf(1));
  mailbox.put(frameOf(2));
  mailbox.put(frameOf(3));
  // One wake for the first; the two later ones replaced what the reader had not taken.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(mailbox.dropped(), 2u);
  auto taken = mailbox.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->width(), 3);
  EXPECT_EQ(mailbox.take(), nullptr);
  mailbox.put(frameOf(4));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(mailbox.delivered(), 4u);
}

TEST(FrameMailbox, AFastProducerNeverMakesTheSlotHoldMoreThanOneFrame) {
  FrameMailbox mailbox;
  std::weak_ptr<const media::PixelBuffer> oldest;
  std::thread producer([&] {
    for (int i = 1; i <= 500; ++i) {
      auto frame = frameOf(i % 50 + 1);
      if (i == 1) oldest = frame;
      mailbox.put(std::move(frame));
    }
  });
  int taken = 0;
  while (taken < 20) {
    if (mailbox.take()) ++taken;
    std::this_thread::yield();
    if (mailbox.delivered() == 500u) break;
  }
  producer.join();
  // Replaced frames are let go at once: the first one is gone, not queued.
  mailbox.take();
  EXPECT_TRUE(oldest.expired());
  EXPECT_EQ(mailbox.take(), nullptr);
}

// A window that goes clears the callback while the capture's queue may be calling it: the clearing waits for
// that call to return, and no call starts after it.
TEST(FrameMailbox, ClearingTheCallbackWaitsForACallUnderWayAndNoneStartsAfter) {
  FrameMailbox mailbox;
  std::atomic<int> calls = 0;
  std::atomic<bool> firstCallEnded = false;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  mailbox.onArrival([&] {
    if (++calls == 1) {
      entered.set_value();
      released.wait();
      firstCallEnded = true;
    }
  });
  std::thread producer([&] { mailbox.put(frameOf(1)); });
  entered.get_future().wait();

  std::atomic<bool> cleared = false;
  std::atomic<bool> endedBeforeClearReturned = false;
  std::thread window([&] {
    mailbox.onArrival(nullptr);
    endedBeforeClearReturned = firstCallEnded.load();
    cleared = true;
  });
  // Once the callback is cleared, a new frame in the empty slot wakes nobody: the window's thread is then
  // inside onArrival, waiting for the first call.
  ASSERT_TRUE(test::eventually(
      [&] {
        const int before = calls;
        mailbox.take();
        mailbox.put(frameOf(2));
        return calls == before;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(cleared) << "the clearing returned while a call was still under way";
  release.set_value();
  window.join();
  producer.join();
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(endedBeforeClearReturned);
  const int after = calls;
  mailbox.take();
  mailbox.put(frameOf(3));
  EXPECT_EQ(calls, after);
}

TEST(PreviewStatistics, ReadsTheSizeAndTheRateOrWaitsForTheFirstImage) {
  struct Case {
    DisplayCapture::FrameSize size;
    double rate;
    std::string text;
  };
  for (const auto& [size, rate, text] : std::vector<Case>{
           {{0, 0}, 0, "Waiting for the display image\u2026"},
           {{0, 0}, 60, "Waiting for the display image\u2026"},
           {{1920, 1080}, 60, "1920 \u00d7 1080  \u00b7  60 fps"},
           {{1280.9, 720.2}, 59.6, "1280 \u00d7 720  \u00b7  60 fps"},
           {{2560, 1440}, 0.4, "2560 \u00d7 1440  \u00b7  0 fps"},
           {{640, 0}, 30, "640 \u00d7 0  \u00b7  30 fps"},
       }) {
    EXPECT_EQ(previewStatisticsText(size, rate), text) << size.width << "x" << size.height << " at " << rate;
  }
}

class PreviewSessionTest : public test::FakeCaptureTest {
 protected:
  const CaptureConfiguration kPreview{.frameRate = 60,
                                      .resolution = CaptureConfiguration::Resolution::logical,
                                      .showsCursor = true,
                                      .pixelFormat = media::PixelFormat::bgra};

  std::shared_ptr<PreviewSession> session(const Uuid& display, ScreenCaptureAccess* with = nullptr) {
    return PreviewSession::create(environment.env(), *registry, with ? *with : access, display);
  }
  std::int64_t users(const CaptureConfiguration& configuration) const {
    auto found = registry->entries().find({virtual_, configuration});
    return found == registry->entries().end() ? 0 : found->second.users;
  }
  // Moves the virtual clock (which paces the display layer's waits) a tenth of a second at a time until `done`.
  bool advanceUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    for (auto passed = 0ms; passed < limit; passed += 100ms) {
      if (environment.mainActor().runUntil(done, 20ms)) return true;
      environment.clock().advance(100ms);
    }
    return done();
  }
};

TEST_F(PreviewSessionTest, HoldsOneUseOfTheCaptureShowsItsFiguresEverySecondAndGivesItBackOnce) {
  auto preview = session(virtual_);
  auto started = test::startTask(environment.mainActor(), preview->start(120));
  ASSERT_TRUE(waitFor([&] { return *started; }));
  const CaptureConfiguration asked{.frameRate = 120};
  EXPECT_EQ(preview->captureConfiguration(), asked);
  EXPECT_TRUE(preview->holdsCapture());
  EXPECT_EQ(users(asked), 1);
  EXPECT_EQ(preview->message(), std::nullopt);
  EXPECT_EQ(preview->statistics(), "");

  // No frame yet: the first reading, a second after the start, waits for the image.
  environment.clock().advance(1s);
  settle();
  EXPECT_EQ(preview->statistics(), "Waiting for the display image\u2026");

  auto stream = service.streams().back();
  for (int i = 0; i < 130; ++i) {
    stream->deliverFrame(environment.clock().now());
    environment.clock().advance(10ms);
    settle();
  }
  EXPECT_NE(preview->frames()->take(), nullptr);
  environment.clock().advance(1s);
  settle();
  // The logical size of the hiDPI display of 1280 × 720 points.
  EXPECT_TRUE(preview->statistics().starts_with("1280 \u00d7 720  \u00b7  ")) << preview->statistics();
  EXPECT_TRUE(preview->statistics().ends_with(" fps")) << preview->statistics();

  preview->stop();
  EXPECT_FALSE(preview->holdsCapture());
  EXPECT_TRUE(registry->entries().empty());
  preview->stop();
  EXPECT_TRUE(registry->entries().empty());
  settle();
  EXPECT_TRUE(waitFor([&] { return stream->phase() == test::FakeScreenStream::Phase::stopped; }));
  // No reading after the stop.
  const auto last = preview->statistics();
  environment.clock().advance(3s);
  settle();
  EXPECT_EQ(preview->statistics(), last);
}

TEST_F(PreviewSessionTest, AWindowClosedWhileTheCaptureIsAcquiredGivesItBackAsSoonAsItArrives) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "another consumer waits for the same capture" : "the preview alone");
    service.holdStarts();
    // Another consumer asks for the same capture at the same time: the release must take the preview's use only.
    std::shared_ptr<std::optional<test::Acquired>> other;
    if (shared) other = test::startAcquire(environment.mainActor(), registry, virtual_, kPreview);
    auto preview = session(virtual_);
    auto started = test::startTask(environment.mainActor(), preview->start(60));
    settle();
    EXPECT_EQ(preview->message(), std::string(PreviewSession::kStarting));
    EXPECT_EQ(users(kPreview), shared ? 2 : 1);
    preview->stop();
    service.letStartsGo();
    ASSERT_TRUE(waitFor([&] { return *started && (!other || other->has_value()); }));
    settle();
    EXPECT_FALSE(preview->holdsCapture());
    if (shared) {
      ASSERT_TRUE(**other);
      EXPECT_EQ(users(kPreview), 1);
      EXPECT_TRUE((**other).value()->isRunning());
      registry->release(virtual_, kPreview);
    }
    EXPECT_TRUE(registry->entries().empty());
    for (const auto& stream : service.streams())
      EXPECT_TRUE(waitFor([&] { return stream->phase() != test::FakeScreenStream::Phase::running; }));
  }
}

TEST_F(PreviewSessionTest, FailuresBecomeTheMessageAndHoldNothing) {
  // A display nobody knows.
  auto unknown = session(Uuid::random(environment.env().random));
  auto started = test::startTask(environment.mainActor(), unknown->start(60));
  ASSERT_TRUE(waitFor([&] { return *started; }));
  EXPECT_EQ(unknown->message(),
            "The display isn't available. If it's a virtual display, reactivate it on the Virtual Displays page.");
  EXPECT_FALSE(unknown->holdsCapture());
  EXPECT_TRUE(registry->entries().empty());

  // No permission: the text says so and nothing is acquired.
  CountingDeniedAccess denied;
  auto refused = session(virtual_, &denied);
  started = test::startTask(environment.mainActor(), refused->start(60));
  ASSERT_TRUE(waitFor([&] { return *started; }));
  EXPECT_EQ(refused->message(), std::string(PreviewSession::kPermissionNeeded));
  EXPECT_TRUE(registry->entries().empty());
  EXPECT_EQ(service.startCalls(), 0);
}

TEST_F(PreviewSessionTest, ACaptureThatStopsWithAnErrorIsReportedAtTheNextReading) {
  auto preview = session(virtual_);
  auto started = test::startTask(environment.mainActor(), preview->start(60));
  ASSERT_TRUE(waitFor([&] { return *started; }));
  auto stream = service.streams().back();
  stream->deliverFrame(environment.clock().now());
  environment.clock().advance(1s);
  settle();
  EXPECT_FALSE(preview->statistics().empty());
  stream->endByItself({ScreenCaptureFailure::Kind::displayNotFound, "The display was disconnected."});
  settle();
  environment.clock().advance(1s);
  settle();
  EXPECT_EQ(preview->message(), "Preview stopped: The display was disconnected.");
  EXPECT_EQ(preview->statistics(), "");
  // Still held until the window closes.
  EXPECT_TRUE(preview->holdsCapture());
  preview->stop();
  EXPECT_TRUE(registry->entries().empty());
}

// Renaming or retuning restarts the display's output, and the display can be switched off and reactivated: each
// time the registry stops the old output's capture, and the open preview takes the new output's capture (at the
// display's rate then), holds exactly one use of it and shows its frames; closing gives that use back.
TEST_F(PreviewSessionTest, FollowsItsDisplayThroughEachRestartToTheNewOutputsCapture) {
  struct Case {
    std::string what;
    std::function<void(PreviewSession&)> restart;
    std::int64_t rate;
  };
  const std::vector<Case> cases{
      {"renamed", [this](auto&) { manager->rename(virtual_, "Studio"); }, 60},
      {"a new refresh rate", [this](auto&) { manager->setRefreshRate(virtual_, 120); }, 120},
      {"switched off, then reactivated",
       [this](auto& preview) {
         displays.switchOffFromOutside(manager->activeDisplay(virtual_)->handle->displayID());
         ASSERT_TRUE(advanceUntil([&] { return !manager->isActive(virtual_) && !preview.holdsCapture(); }));
         EXPECT_EQ(preview.message(), localizedDescription(CaptureError::displayNotFound));
         EXPECT_EQ(preview.statistics(), "");
         EXPECT_TRUE(registry->entries().empty());
         manager->reactivate(virtual_);
       },
       120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto preview = session(virtual_);
    auto started =
        test::startTask(environment.mainActor(), preview->start(PreviewSession::frameRateOf(*manager, virtual_)));
    ASSERT_TRUE(waitFor([&] { return *started && preview->holdsCapture(); }));
    const auto before = service.streams().back();
    before->deliverFrame(environment.clock().now());
    ASSERT_TRUE(waitFor([&] { return preview->frames()->take() != nullptr; }));

    c.restart(*preview);
    ASSERT_TRUE(advanceUntil([&] { return preview->acquisitions() == 2 && preview->holdsCapture(); }))
        << preview->message().value_or("no message") << " " << manager->lastError.get().value_or("");
    EXPECT_EQ(before->phase(), test::FakeScreenStream::Phase::stopped);
    const auto after = service.streams().back();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->phase(), test::FakeScreenStream::Phase::running);
    EXPECT_EQ(preview->captureConfiguration().frameRate, c.rate);
    EXPECT_EQ(registry->entries().size(), 1u);
    EXPECT_EQ(users(preview->captureConfiguration()), 1);
    EXPECT_EQ(preview->message(), std::nullopt);

    // The new output's frames reach the window, and the figures come back.
    after->deliverFrame(environment.clock().now());
    EXPECT_TRUE(waitFor([&] { return preview->frames()->take() != nullptr; }));
    environment.clock().advance(1s);
    EXPECT_TRUE(waitFor([&] { return preview->statistics().starts_with("1280 \u00d7 720  \u00b7  "); }))
        << preview->statistics();

    preview->stop();
    EXPECT_TRUE(registry->entries().empty());
    EXPECT_TRUE(waitFor([&] { return after->phase() == test::FakeScreenStream::Phase::stopped; }));
  }
}

// A preview opened while its display is off says so, and shows the display once it is reactivated.
TEST_F(PreviewSessionTest, APreviewOfADisplayThatIsOffStartsWhenTheDisplayComesBack) {
  displays.switchOffFromOutside(manager->activeDisplay(virtual_)->handle->displayID());
  ASSERT_TRUE(advanceUntil([&] { return !manager->isActive(virtual_); }));
  auto preview = session(virtual_);
  auto started = test::startTask(environment.mainActor(), preview->start(60));
  ASSERT_TRUE(waitFor([&] { return *started; }));
  EXPECT_EQ(preview->message(), localizedDescription(CaptureError::displayNotFound));
  EXPECT_FALSE(preview->holdsCapture());
  manager->reactivate(virtual_);
  ASSERT_TRUE(advanceUntil([&] { return preview->holdsCapture(); }));
  EXPECT_EQ(preview->acquisitions(), 1);
  EXPECT_EQ(preview->message(), std::nullopt);
  EXPECT_EQ(users(preview->captureConfiguration()), 1);
  preview->stop();
  EXPECT_TRUE(registry->entries().empty());
}

// After the window closed, nothing the display does brings a capture back.
TEST_F(PreviewSessionTest, AStoppedSessionFollowsNothing) {
  auto preview = session(virtual_);
  auto started = test::startTask(environment.mainActor(), preview->start(60));
  ASSERT_TRUE(waitFor([&] { return *started && preview->holdsCapture(); }));
  preview->stop();
  manager->rename(virtual_, "Studio");
  ASSERT_TRUE(advanceUntil([&] {
    return manager->isActive(virtual_) && !manager->isStarting(virtual_) &&
           manager->configuration(virtual_)->name == "Studio";
  }));
  // A follow-up posted by the restart would have asked the registry by now (an ask enters at once).
  environment.mainActor().runUntilIdle();
  EXPECT_FALSE(preview->holdsCapture());
  EXPECT_EQ(preview->acquisitions(), 1);
  EXPECT_TRUE(registry->entries().empty());
}

}  // namespace
}  // namespace jx
