// The capture registry and the shared capture on a fake capture service and the fake display layer: counting
// users, one shared start, retries after failures, stops that come while a start runs, the disconnect hook,
// pointer hiding, frame delivery and the measured rate (in virtual time), and the ends the platform reports.

#include <gtest/gtest.h>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/FakeCaptureTest.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "fakes/FakeDisplays.h"
#include "fakes/FakeScreenCapture.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Phase = test::FakeScreenStream::Phase;
using Resolution = CaptureConfiguration::Resolution;

const CaptureConfiguration kBase{};  // 60 fps, logical, pointer shown, BGRA
const CaptureConfiguration kNoCursor{.showsCursor = false};
const CaptureConfiguration kNV12{.pixelFormat = media::PixelFormat::nv12};

// Says no both to the silent check and to the request, so a caller finds no way to a grant.
class DeniedAccess final : public ScreenCaptureAccess {
 public:
  bool preflight() override { return false; }
  bool request() override { return false; }
};

class CaptureControllerTest : public test::FakeCaptureTest {
 protected:
  Uuid unknown;

  void SetUp() override {
    FakeCaptureTest::SetUp();
    // A random id stands for a display that neither the screens nor the manager know.
    unknown = Uuid::random(environment.env().random);
  }

  std::shared_ptr<CaptureController> makeRegistry(ScreenCaptureService& captures,
                                                  ScreenCaptureAccess* access = nullptr) {
    // Each call gives a registry with entries of its own over the fixture's displays. Without an
    // access argument the fixture's own access is used, so only tests about refusal pass one.
    return CaptureController::create(environment.env(), *manager, &screens, captures, access ? *access : this->access);
  }
  std::shared_ptr<std::optional<test::Acquired>> startAcquire(const Uuid& display, const CaptureConfiguration& wanted,
                                                              std::shared_ptr<CaptureController> on = nullptr) {
    // Does not wait. The returned box stays empty while the acquire is pending, which lets a test
    // look at the registry in the middle of a start.
    return test::startAcquire(environment.mainActor(), on ? on : registry, display, wanted);
  }
  test::Acquired acquire(const Uuid& display, const CaptureConfiguration& wanted,
                         std::shared_ptr<CaptureController> on = nullptr) {
    auto result = startAcquire(display, wanted, std::move(on));
    // On a timeout the failure is recorded first and the error returned is only a filler, so even
    // a test that expects displayNotFound fails.
    if (!waitFor([&] { return result->has_value(); })) {
      ADD_FAILURE() << "acquire did not finish";
      return Unexpected(CaptureFailure{CaptureError::displayNotFound});
    }
    return std::move(**result);
  }
  std::int64_t users(const Uuid& display, const CaptureConfiguration& wanted,
                     const std::shared_ptr<CaptureController>& of) const {
    // No entry and no users both read as 0. Tests that must know the entry itself is gone look at
    // entries().
    auto found = of->entries().find({display, wanted});
    return found == of->entries().end() ? 0 : found->second.users;
  }
  std::int64_t users(const Uuid& display, const CaptureConfiguration& wanted) const {
    return users(display, wanted, registry);
  }
  std::shared_ptr<test::FakeScreenStream> onlyStream(test::FakeScreenCapture& of) {
    auto streams = of.streams();
    // Not fatal, as the function returns a value: without a stream the caller gets null, with
    // several the newest.
    EXPECT_EQ(streams.size(), 1u);
    return streams.empty() ? nullptr : streams.back();
  }
};

TEST_F(CaptureControllerTest, UsersShareOneStreamPerDisplayAndConfiguration) {
  enum class Op { acquire, release };
  struct Step {
    Op op;
    char display;  // 'S' screen, 'V' virtual display, 'U' unknown
    CaptureConfiguration wanted;
    // users belongs to the key of this step alone, made only grows over the case, and running
    // counts the streams alive now across all keys.
    std::int64_t users;  // of the step's key afterwards
    std::size_t made;    // streams made so far
    std::size_t running;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the second case three acquires with different configurations make three streams. Releasing
  // the one without a pointer leaves made at 3 and running at 2, and the other two keys keep their
  // users.
  const std::vector<Case> cases = {
      {"equal configurations share one stream; it stops after the last release",
       {{Op::acquire, 'S', kBase, 1, 1, 1},
        {Op::acquire, 'S', kBase, 2, 1, 1},
        {Op::release, 'S', kBase, 1, 1, 1},
        {Op::release, 'S', kBase, 0, 1, 0}}},
      {"configurations that differ only in the pointer or the format have streams of their own",
       {{Op::acquire, 'S', kBase, 1, 1, 1},
        {Op::acquire, 'S', kNoCursor, 1, 2, 2},
        {Op::acquire, 'S', kNV12, 1, 3, 3},
        {Op::release, 'S', kNoCursor, 0, 3, 2},
        {Op::release, 'S', kBase, 0, 3, 1}}},
      {"two displays in one configuration",
       {{Op::acquire, 'S', kBase, 1, 1, 1}, {Op::acquire, 'V', kBase, 1, 2, 2}, {Op::release, 'V', kBase, 0, 2, 1}}},
      {"a release without an entry does nothing",
       {{Op::release, 'S', kBase, 0, 0, 0},
        {Op::acquire, 'S', kBase, 1, 1, 1},
        {Op::release, 'S', kNV12, 0, 1, 1},
        {Op::release, 'V', kBase, 0, 1, 1},
        {Op::release, 'S', kBase, 0, 1, 0},
        {Op::release, 'S', kBase, 0, 1, 0}}},
      {"an unknown display is refused before any capture is made", {{Op::acquire, 'U', kBase, 0, 0, 0}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A fresh service for each case, since made is counted from zero.
    test::FakeScreenCapture captures;
    offerActiveDisplays(&captures);
    auto local = makeRegistry(captures);
    for (std::size_t index = 0; index < testCase.steps.size(); ++index) {
      const Step& step = testCase.steps[index];
      SCOPED_TRACE("step " + std::to_string(index));
      const Uuid& display = step.display == 'S' ? screen : step.display == 'V' ? virtual_ : unknown;
      if (step.op == Op::acquire) {
        auto acquired = acquire(display, step.wanted, local);
        if (step.display == 'U') {
          ASSERT_FALSE(acquired);
          EXPECT_EQ(acquired.error(), CaptureFailure{CaptureError::displayNotFound});
        } else {
          ASSERT_TRUE(acquired) << acquired.error().localizedDescription();
          EXPECT_TRUE((*acquired)->isRunning());
        }
      } else {
        local->release(display, step.wanted);
      }
      EXPECT_EQ(users(display, step.wanted, local), step.users);
      EXPECT_EQ(captures.streams().size(), step.made);
      // release() returns before its stream has stopped, so the running count is waited for, while
      // users and made are already right when it returns.
      EXPECT_TRUE(waitFor([&] { return captures.runningStreams() == step.running; }))
          << captures.runningStreams() << " streams run";
    }
  }
}

TEST_F(CaptureControllerTest, APendingStartIsJoinedByASecondAcquirer) {
  // Holding the start keeps the first acquire pending for as long as the second needs to join it.
  service.holdStarts();
  auto first = startAcquire(screen, kBase);
  auto second = startAcquire(screen, kBase);
  ASSERT_TRUE(waitFor([&] { return service.startCalls() == 1; }));
  // Gives a wrong second start time to show up before the pending state is checked.
  settle();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  // A use is counted when the acquire begins, not when it succeeds; otherwise a release during the
  // start could not be balanced.
  EXPECT_EQ(users(screen, kBase), 2);

  service.letStartsGo();
  ASSERT_TRUE(waitFor([&] { return first->has_value() && second->has_value(); }));
  ASSERT_TRUE(**first);
  ASSERT_TRUE(**second);
  // The three stars go through the shared box, the optional and the result to the capture, so this
  // compares the identity of the two captures.
  EXPECT_EQ(***first, ***second);
  EXPECT_EQ(service.streams().size(), 1u);
  EXPECT_EQ(service.startCalls(), 1);
  EXPECT_EQ(service.runningStreams(), 1u);
  // A later acquirer finds the finished start and returns at once with the same capture.
  auto third = acquire(screen, kBase);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, ***first);
  EXPECT_EQ(service.startCalls(), 1);
  EXPECT_EQ(users(screen, kBase), 3);
}

TEST_F(CaptureControllerTest, AFailedStartLeavesNoUseAndTheNextAcquireTriesAgain) {
  const ScreenCaptureFailure refused{ScreenCaptureFailure::Kind::failed, "The X server refused the grab."};
  struct Case {
    const char* name;
    bool denied;
    std::optional<ScreenCaptureFailure> startFailure;
    bool displayOffered;
    CaptureFailure expected;
  };
  // The causes lie at different points: the access check, the start of the stream, and the search
  // for the display among those the service offers.
  const std::vector<Case> cases = {
      {"no permission", true, std::nullopt, true, CaptureFailure{CaptureError::permissionDenied}},
      {"the platform's error passes unchanged", false, refused, true, CaptureFailure{refused}},
      {"the display is not among the shareable ones", false, std::nullopt, false,
       CaptureFailure{CaptureError::displayNotFound}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    test::FakeScreenCapture captures;
    if (testCase.displayOffered) offerActiveDisplays(&captures);
    // Only the next start fails. Had the second acquirer begun a start of its own, it would have
    // succeeded, so two equal errors show that both waited for the same one.
    if (testCase.startFailure) captures.failNextStart(*testCase.startFailure);
    DeniedAccess denied;
    // The cast gives both branches of the conditional one pointer type.
    auto local = makeRegistry(captures, testCase.denied ? static_cast<ScreenCaptureAccess*>(&denied) : &access);
    // Two acquirers wait for the one start and both get its failure.
    auto first = startAcquire(screen, kBase, local);
    auto second = startAcquire(screen, kBase, local);
    ASSERT_TRUE(waitFor([&] { return first->has_value() && second->has_value(); }));
    ASSERT_FALSE(**first);
    ASSERT_FALSE(**second);
    EXPECT_EQ((*first)->error(), testCase.expected);
    EXPECT_EQ((*second)->error(), testCase.expected);
    // A failed start takes its entry away for all its waiters, so none of them has a use to give
    // back.
    EXPECT_TRUE(local->entries().empty());
    EXPECT_EQ(captures.runningStreams(), 0u);

    // With the cause gone the next acquire starts afresh.
    offerActiveDisplays(&captures);
    // A new registry with the granting access is used, so the cause is gone in the denied case as
    // well.
    auto retried = acquire(screen, kBase, makeRegistry(captures));
    ASSERT_TRUE(retried) << retried.error().localizedDescription();
    EXPECT_EQ(captures.runningStreams(), 1u);
  }
}

TEST_F(CaptureControllerTest, AStopDuringTheStartLeavesNoStreamRunning) {
  enum class Stop { lastRelease, displayDisconnect };
  for (Stop stop : {Stop::lastRelease, Stop::displayDisconnect}) {
    SCOPED_TRACE(stop == Stop::lastRelease ? "last release" : "display disconnect");
    test::FakeScreenCapture captures;
    offerActiveDisplays(&captures);
    auto local = makeRegistry(captures);
    // Held before the acquire, so the stop below surely falls inside the start.
    captures.holdStarts();
    auto pending = startAcquire(virtual_, kBase, local);
    ASSERT_TRUE(waitFor([&] { return captures.startCalls() == 1; }));
    // Both ways must drop the entry at once. The release is a plain call, while the disconnect is
    // a coroutine that is run to its end, and it has to finish although the start is still held.
    if (stop == Stop::lastRelease)
      local->release(virtual_, kBase);
    else
      run(local->handleDisplayDisconnect(virtual_));
    EXPECT_TRUE(local->entries().empty());
    // A new user of the same key meanwhile has an entry of its own, which the failed start must not touch.
    auto later = startAcquire(virtual_, kBase, local);
    // The second start shows that the new user did not join the one already given up.
    ASSERT_TRUE(waitFor([&] { return captures.startCalls() == 2; }));

    captures.letStartsGo();
    ASSERT_TRUE(waitFor([&] { return pending->has_value() && later->has_value(); }));
    ASSERT_FALSE(**pending);
    // The first acquirer gets an error of its own kind, which tells a stop during the start from a
    // platform failure.
    EXPECT_EQ((*pending)->error(), CaptureFailure{CaptureError::stoppedWhileStarting});
    ASSERT_TRUE(**later);
    // The old start ends while an entry with an equal key exists. It must recognise its own entry
    // and not go by the key, or this user would be lost.
    EXPECT_EQ(users(virtual_, kBase, local), 1);
    auto streams = captures.streams();
    ASSERT_EQ(streams.size(), 2u);
    // The given-up start still made a stream, and that one has to be stopped afterwards.
    // streams[0] belongs to the first start and streams[1] to the later one.
    EXPECT_TRUE(waitFor([&] { return streams[0]->phase() == Phase::stopped; }));
    EXPECT_EQ(streams[1]->phase(), Phase::running);
    EXPECT_TRUE((***later)->isRunning());
  }
}

TEST_F(CaptureControllerTest, TheDisconnectHookStopsEveryCaptureOfTheDisplayBeforeItReturns) {
  // Three configurations make three entries for one display, so the hook has to go through all
  // keys of the display and not just one.
  for (const auto& wanted : {kBase, kNoCursor, kNV12}) ASSERT_TRUE(acquire(virtual_, wanted));
  auto other = acquire(screen, kBase);
  ASSERT_TRUE(other);
  ASSERT_EQ(service.runningStreams(), 4u);

  ASSERT_TRUE(manager->onDisconnect());
  run(manager->onDisconnect()(virtual_));
  // Checked before anything else runs: the hook itself waited for each stop.
  for (const auto& stream : service.streams())
    EXPECT_EQ(stream->phase(), stream->display() == (*other)->displayID() ? Phase::running : Phase::stopped);
  EXPECT_EQ(registry->entries().size(), 1u);
  EXPECT_EQ(users(screen, kBase), 1);
  // The users went with the entries; their releases find nothing.
  registry->release(virtual_, kBase);
  EXPECT_EQ(registry->entries().size(), 1u);

  // Removing the display through the manager goes through the hook too.
  ASSERT_TRUE(acquire(virtual_, kBase));
  // One stream is the untouched screen capture, the other the one just made; the removal may end
  // only the second.
  EXPECT_EQ(service.runningStreams(), 2u);
  run(manager->remove(virtual_));
  EXPECT_EQ(service.runningStreams(), 1u);
  EXPECT_EQ(registry->entries().size(), 1u);
}

// A holder whose capture the disconnect took away gives back nothing, however its key is used again: a release
// by the capture held leaves the newer capture of the same key its own users.
TEST_F(CaptureControllerTest, AReleaseOfACaptureTheDisconnectTookAwayLeavesTheNewerCaptureOfTheKeyAlone) {
  auto taken = acquire(virtual_, kBase);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(registry->holds(virtual_, kBase, *taken));
  // Takes the entry away while the test still holds the capture, as a client would that has not
  // yet noticed.
  run(manager->onDisconnect()(virtual_));
  EXPECT_FALSE(registry->holds(virtual_, kBase, *taken));
  auto newer = acquire(virtual_, kBase);
  ASSERT_TRUE(newer);
  ASSERT_NE(*newer, *taken);
  EXPECT_TRUE(registry->holds(virtual_, kBase, *newer));
  // The held capture is no longer the one in the entry, so nothing is counted down. A release by
  // display and configuration alone would have taken the newer capture from 1 user to 0 and
  // stopped it.
  registry->release(virtual_, kBase, *taken);
  EXPECT_EQ(users(virtual_, kBase), 1);
  EXPECT_TRUE((*newer)->isRunning());
  // The same call with the entry's own capture does count, and as the last release it removes the
  // entry.
  registry->release(virtual_, kBase, *newer);
  EXPECT_TRUE(registry->entries().empty());
  EXPECT_FALSE(registry->holds(virtual_, kBase, *newer));
}

TEST_F(CaptureControllerTest, HiddenPointersFollowTheSetAndNeverShowWhereTheConfigurationHidesThem) {
  auto shown = acquire(virtual_, kBase);
  auto neverShown = acquire(virtual_, kNoCursor);
  auto elsewhere = acquire(screen, kBase);
  ASSERT_TRUE(shown && neverShown && elsewhere);
  // The streams stand in the order of the acquires: 0 is the virtual display with its pointer, 1
  // the same display without it, 2 the screen.
  auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  // The list holds each visibility a stream was told, true for shown, so it reveals repeated
  // updates as well as the latest state.
  auto updates = [&](std::size_t index) { return streams[index]->cursorUpdates(); };
  EXPECT_TRUE(streams[0]->configuration().showsCursor);
  EXPECT_FALSE(streams[1]->configuration().showsCursor);

  registry->setCursorHidden({virtual_});
  // The stream that never shows the pointer is told too, but with the value its configuration
  // allows.
  ASSERT_TRUE(waitFor([&] { return updates(0).size() == 1 && updates(1).size() == 1; }));
  EXPECT_EQ(updates(0), std::vector<bool>{false});
  EXPECT_EQ(updates(1), std::vector<bool>{false});
  EXPECT_TRUE(updates(2).empty());

  // The same set again changes nothing.
  registry->setCursorHidden({virtual_});
  // A wrong extra update would come later than the call, so time is given before the counts are
  // compared.
  settle();
  EXPECT_EQ(updates(0).size(), 1u);
  EXPECT_EQ(updates(1).size(), 1u);

  registry->setCursorHidden({});
  ASSERT_TRUE(waitFor([&] { return updates(0).size() == 2 && updates(1).size() == 2; }));
  EXPECT_EQ(updates(0), (std::vector<bool>{false, true}));
  // Leaving the hidden set is not enough to show the pointer: the configuration has to allow it
  // too, so the second stream is told false again.
  EXPECT_EQ(updates(1), (std::vector<bool>{false, false}));

  // A capture made for a display whose pointer is hidden starts without it.
  registry->setCursorHidden({screen});
  ASSERT_TRUE(acquire(screen, kNV12));
  ASSERT_EQ(service.streams().size(), 4u);
  // kNV12 itself shows the pointer, so the false comes from the set, which is applied when the
  // stream is made and not only to streams already running.
  EXPECT_FALSE(service.streams()[3]->configuration().showsCursor);
  EXPECT_TRUE(waitFor([&] { return updates(2) == std::vector<bool>{false}; }));
}

TEST_F(CaptureControllerTest, FramesReachEverySinkOnTheCaptureQueueAndTheRateIsMeasuredOverWholeSeconds) {
  auto acquired = acquire(screen, kBase);
  ASSERT_TRUE(acquired);
  auto capture = *acquired;
  auto stream = onlyStream(service);
  auto kept = std::make_shared<test::RecordingSink>();
  auto once = std::make_shared<test::RecordingSink>();
  // Removing itself from within its own call means that the list of sinks has to stand a change
  // while a frame is being handed out.
  once->onFrame = [once](DisplayCapture& from) { from.removeSink(once); };
  capture->addSink(kept);
  capture->addSink(kept);
  capture->addSink(once);
  // Zero by zero until the first frame has told the size.
  EXPECT_EQ(capture->frameSize(), (DisplayCapture::FrameSize{0, 0}));

  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return kept->count() == 1 && once->count() == 1; }));
  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return kept->count() == 2; }));
  settle();
  EXPECT_EQ(kept->count(), 2u);  // added twice, held once
  EXPECT_EQ(once->count(), 1u);  // removed itself while called
  for (const auto& received : kept->received()) EXPECT_TRUE(received.onQueue);
  EXPECT_EQ(capture->frameSize(), (DisplayCapture::FrameSize{1920, 1080}));

  // 2 frames so far; 8 more, then the window closes with the next frame after a whole second.
  EXPECT_EQ(capture->measuredFrameRate(), 0);
  for (int i = 0; i < 8; ++i) stream->deliverFrame();
  // Frames are handled on the capture queue, so each one is waited for before the clock moves;
  // otherwise it could be counted at a later time than intended.
  ASSERT_TRUE(waitFor([&] { return kept->count() == 10; }));
  environment.clock().advance(999ms);
  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return kept->count() == 11; }));
  // At 999 ms the first window is still open, so no rate has been measured although 11 frames
  // came.
  EXPECT_EQ(capture->measuredFrameRate(), 0);
  environment.clock().advance(1ms);
  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return kept->count() == 12; }));
  // 2 + 8 frames, one at 999 ms and one at 1000 ms make 12. The last closes the window and counts
  // in it, so 12 frames over 1 second give 12.
  EXPECT_DOUBLE_EQ(capture->measuredFrameRate(), 12.0);
  // It keeps that value until the next whole second has passed.
  environment.clock().advance(500ms);
  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return kept->count() == 13; }));
  EXPECT_DOUBLE_EQ(capture->measuredFrameRate(), 12.0);

  capture->removeSink(kept);
  registry->release(screen, kBase);
  ASSERT_TRUE(waitFor([&] { return stream->phase() == Phase::stopped; }));
  // The value of the last window must not outlive the stream, or a stopped capture would seem to
  // deliver.
  EXPECT_EQ(capture->measuredFrameRate(), 0);
  EXPECT_FALSE(capture->isRunning());
}

TEST_F(CaptureControllerTest, ASinkAddedLaterGetsTheNewestFrameAtOnceWhileTheCaptureRuns) {
  auto acquired = acquire(screen, kBase);
  ASSERT_TRUE(acquired);
  auto capture = *acquired;
  auto stream = onlyStream(service);
  auto first = std::make_shared<test::RecordingSink>();
  capture->addSink(first);
  stream->deliverFrame();
  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return first->count() == 2; }));

  // Nothing changes on the screen, so no frame comes; the late sink still gets the picture, on the queue.
  auto late = std::make_shared<test::RecordingSink>();
  capture->addSink(late);
  // Adding a sink that is already there must not hand it the newest frame a second time.
  capture->addSink(first);
  ASSERT_TRUE(waitFor([&] { return late->count() == 1; }));
  settle();
  // The late sink gets the very frame the first one received last, not a new one.
  EXPECT_EQ(late->last(), first->last());
  EXPECT_TRUE(late->received()[0].onQueue);
  EXPECT_EQ(first->count(), 2u);  // already there: nothing again

  // After a stop there is no picture to hand out.
  registry->release(screen, kBase);
  ASSERT_TRUE(waitFor([&] { return stream->phase() == Phase::stopped; }));
  auto afterStop = std::make_shared<test::RecordingSink>();
  // The test still holds the capture after the last release, so adding a sink remains possible; it
  // just brings nothing.
  capture->addSink(afterStop);
  settle();
  EXPECT_EQ(afterStop->count(), 0u);
}

TEST_F(CaptureControllerTest, AStreamThePlatformEndedKeepsItsUsersUntilTheNextAcquireStartsItAgain) {
  auto first = acquire(screen, kBase);
  // Two users, so that the count after the stream's end can be told from a fresh entry's 1.
  ASSERT_TRUE(first && acquire(screen, kBase));
  auto capture = *first;
  auto sink = std::make_shared<test::RecordingSink>();
  capture->addSink(sink);
  auto stream = onlyStream(service);
  stream->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return sink->count() == 1; }));

  stream->endByItself({ScreenCaptureFailure::Kind::displayNotFound, "The display was disconnected."});
  ASSERT_TRUE(waitFor([&] { return !capture->isRunning(); }));
  EXPECT_EQ(capture->stopError(), "The display was disconnected.");
  EXPECT_EQ(capture->measuredFrameRate(), 0);
  // The holders have not released yet, so their uses stay; their later releases then still
  // balance.
  EXPECT_EQ(users(screen, kBase), 2);

  auto again = acquire(screen, kBase);
  ASSERT_TRUE(again);
  // The same capture is started again with a new stream, so earlier holders and their sinks go on
  // without registering anew. The acquire adds its own use to the two that were kept.
  EXPECT_EQ(*again, capture);
  EXPECT_EQ(users(screen, kBase), 3);
  ASSERT_EQ(service.streams().size(), 2u);
  EXPECT_EQ(service.streams()[1]->phase(), Phase::running);
  EXPECT_TRUE(capture->isRunning());
  // A successful start clears the old error, which would otherwise still describe the stream
  // before.
  EXPECT_EQ(capture->stopError(), std::nullopt);
  service.streams()[1]->deliverFrame();
  ASSERT_TRUE(waitFor([&] { return sink->count() == 2; }));
}

TEST_F(CaptureControllerTest, StreamsAreAskedForTheResolutionAndRateOfTheConfiguration) {
  struct Case {
    char display;
    Resolution resolution;
    std::int64_t frameRate;
    int width;
    int height;
    std::int64_t streamRate;
  };
  // The screen has one pixel per point, so both resolutions give 1920 by 1080. The hiDPI virtual
  // display has 2560 by 1440 pixels, and logical takes half of each side, 1280 by 720. Rates of 0
  // and -5 are raised to 1.
  const std::vector<Case> cases = {
      {'S', Resolution::logical, 60, 1920, 1080, 60}, {'S', Resolution::native, 30, 1920, 1080, 30},
      {'V', Resolution::logical, 60, 1280, 720, 60},  {'V', Resolution::native, 60, 2560, 1440, 60},
      {'V', Resolution::logical, 0, 1280, 720, 1},    {'S', Resolution::logical, -5, 1920, 1080, 1},
  };
  for (const auto& testCase : cases) {
    const CaptureConfiguration wanted{
        .frameRate = testCase.frameRate, .resolution = testCase.resolution, .pixelFormat = media::PixelFormat::nv12};
    const Uuid& display = testCase.display == 'S' ? screen : virtual_;
    ASSERT_TRUE(acquire(display, wanted));
    // The service is shared by all cases and keeps its stopped streams, so the newest stream is
    // the one of this case.
    const auto& made = service.streams().back()->configuration();
    SCOPED_TRACE(std::string(1, testCase.display) + " " + std::to_string(testCase.frameRate));
    EXPECT_EQ(made.width, testCase.width);
    EXPECT_EQ(made.height, testCase.height);
    EXPECT_EQ(made.frameRate, testCase.streamRate);
    EXPECT_EQ(made.pixelFormat, media::PixelFormat::nv12);
    EXPECT_EQ(made.queueDepth, 5);
    registry->release(display, wanted);
  }
}

// A display whose mode changes (from outside, or by us) is captured at its new size by the rule the capture was made
// with: half of each side for a logical capture of a hiDPI display, all of it otherwise. The frames before the change
// keep the old size and every frame after it has the new one; a sink added later gets the new picture.
TEST_F(CaptureControllerTest, AChangeOfTheDisplaysModeGivesFramesOfTheNewSizeByTheCapturesRule) {
  struct Case {
    const char* name;
    char display;
    Resolution resolution;
    ScreenFrameSize before;
    std::int64_t newWidth;
    std::int64_t newHeight;
    ScreenFrameSize after;
  };
  // The last case pins the rounding: half of 1023 by 767 is 511.5 by 383.5, and the sides become
  // 511 by 383.
  const Case cases[] = {
      {"screen, logical", 'S', Resolution::logical, {1920, 1080}, 1280, 1024, {1280, 1024}},
      {"screen, native", 'S', Resolution::native, {1920, 1080}, 1024, 768, {1024, 768}},
      {"hiDPI virtual display, logical", 'V', Resolution::logical, {1280, 720}, 2048, 1536, {1024, 768}},
      {"hiDPI virtual display, native", 'V', Resolution::native, {2560, 1440}, 2048, 1536, {2048, 1536}},
      {"hiDPI virtual display, logical, odd sides", 'V', Resolution::logical, {1280, 720}, 1023, 767, {511, 383}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid& display = c.display == 'S' ? screen : virtual_;
    // The service knows displays by the platform's number and the registry by its own id, so both
    // are needed for one display.
    const DisplayId number =
        c.display == 'S' ? screens.screens()[0].displayID : manager->displays()[0].handle->displayID();
    const CaptureConfiguration wanted{.resolution = c.resolution};
    test::FakeScreenCapture captures;
    offerActiveDisplays(&captures);
    auto local = makeRegistry(captures);
    auto acquired = acquire(display, wanted, local);
    ASSERT_TRUE(acquired);
    auto capture = *acquired;
    auto sink = std::make_shared<test::RecordingSink>();
    capture->addSink(sink);
    auto stream = onlyStream(captures);
    stream->deliverFrame();
    ASSERT_TRUE(waitFor([&] { return sink->count() == 1; }));

    captures.changeDisplaySize(number, c.newWidth, c.newHeight);
    stream->deliverFrame();
    // One frame before the change, one that the change itself brings, and the one delivered after
    // it make 3.
    ASSERT_TRUE(waitFor([&] { return sink->count() == 3; }));
    const auto received = sink->received();
    const auto sizeOf = [](const media::PixelBufferRef& frame) {
      return ScreenFrameSize{frame->width(), frame->height()};
    };
    EXPECT_EQ(sizeOf(received[0].frame), c.before);
    EXPECT_EQ(sizeOf(received[1].frame), c.after) << "the picture of the new size comes in frames of the new size";
    EXPECT_EQ(sizeOf(received[2].frame), c.after);
    EXPECT_EQ(capture->frameSize(), (DisplayCapture::FrameSize{double(c.after.width), double(c.after.height)}));
    // The capture applies its rule to the display's size in pixels: 2048 by 1536 gives 1024 by 768
    // for a logical capture of the hiDPI display and stays as it is for a native one.
    EXPECT_EQ(capture->frameSizeFor(c.newWidth, c.newHeight), c.after);

    auto late = std::make_shared<test::RecordingSink>();
    capture->addSink(late);
    ASSERT_TRUE(waitFor([&] { return late->count() == 1; }));
    EXPECT_EQ(sizeOf(late->last()), c.after);

    // The display's size goes back: so do the frames.
    captures.changeDisplaySize(number, c.display == 'S' ? 1920 : 2560, c.display == 'S' ? 1080 : 1440);
    // No frame is delivered by hand this time, so the fourth comes from the change alone.
    ASSERT_TRUE(waitFor([&] { return sink->count() == 4; }));
    // The size is worked out from the display's new pixels each time and not from the last frame:
    // after 511 by 383 the logical capture is back at exactly 1280 by 720.
    EXPECT_EQ(sizeOf(sink->last()), c.before);
    capture->removeSink(sink);
    capture->removeSink(late);
    local->release(display, wanted);
  }
}

TEST_F(CaptureControllerTest, TheProbeTakesOneTinyPictureOnlyWithAccess) {
  DeniedAccess denied;
  bool done = false;
  auto probe = [&](ScreenCaptureAccess& with) -> Task<void> {
    auto probed = co_await probeScreenCapture(with, service);
    // A probe without access still succeeds; it just takes no picture. EXPECT is used because the
    // fatal checks contain a plain return, which a coroutine does not allow.
    EXPECT_TRUE(probed);
    done = true;
  };
  run(probe(denied));
  // Checked between the two runs, so that the one picture counted below must come from the run
  // with access.
  EXPECT_EQ(service.imageCaptures(), 0);
  run(probe(access));
  EXPECT_EQ(service.imageCaptures(), 1);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace jx
