// The stream coordinator on the fake display layer and capture service, with fake encoders and the viewer-server
// double: the stream settings as loaded and written, capture configurations per display and feed, streams that
// follow their watchers and leave the capture registry with no users, moves on frame-rate changes, ceilings that
// reach running encoders, failed starts and starts that race.

#include <gtest/gtest.h>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "capture/FakeCaptureTest.h"
#include "capture/StreamCoordinator.h"
#include "capture/StreamingTestSupport.h"
#include "capture/ViewerServerDouble.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "fakes/FakeDisplays.h"
#include "fakes/FakeScreenCapture.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Resolution = CaptureConfiguration::Resolution;
using Key = StreamCoordinator::Key;
using test::eventually;

// The still-picture feeds, jpeg and mjpeg, are captured in BGRA and the video feeds, h264 and
// hevc, in NV12, so the pixel format alone tells a jpeg capture from an h264 one at the same
// display and rate.
constexpr auto kBGRA = media::PixelFormat::bgra;
constexpr auto kNV12Format = media::PixelFormat::nv12;

// Adding a viewer to the server double starts nothing by itself: a test changes the viewers, then
// refreshes the display, and only then looks at the streams, the registry and the fake service.
// The coordinator made in SetUp has no settings store, so tests of stored values make their own.
class StreamCoordinatorTest : public test::FakeCaptureTest {
 protected:
  std::shared_ptr<test::ViewerServerDouble> server =
      std::make_shared<test::ViewerServerDouble>(environment.env().pool, environment.clock());
  // One maker serves every coordinator that make() creates, so made() and last() cover the
  // encoders of all of them within a test.
  test::FakeEncoderMaker encoders;
  std::shared_ptr<StreamCoordinator> coordinator;
  // A well-formed id that belongs to no display, for the paths where a display is missing. The
  // text must parse, because the result is dereferenced unchecked.
  Uuid unknown = *Uuid::parse("44444444-4444-4444-8444-444444444444");

  // When the base setup fails fatally this returns with a null coordinator, which is why TearDown
  // tests the pointer before using it.
  void SetUp() override {
    FakeCaptureTest::SetUp();
    settledQueues.push_back(server->strand());
    if (HasFatalFailure()) return;
    coordinator = make(nullptr);
  }

  // Streams are stopped and their work settled while the base fixture is still up. The coordinator
  // is let go after that, and the last run of the main actor handles whatever its release left
  // queued there.
  void TearDown() override {
    if (coordinator) coordinator->stopAll();
    settle();
    FakeCaptureTest::TearDown();
    coordinator.reset();
    environment.mainActor().runUntilIdle();
  }

  // The store is passed as a plain pointer and null means that nothing is loaded or kept. Tests
  // declare the store before the coordinator, so that it is destroyed after it.
  std::shared_ptr<StreamCoordinator> make(SettingsStore* defaults) {
    return StreamCoordinator::create(environment.env(), server, registry, *manager, &screens, defaults,
                                     encoders.makers());
  }
  // Returns once the refresh has completed, so callers can check streams() on the next line
  // without waiting.
  void refresh(const Uuid& display) { run(coordinator->refresh(display)); }

  // Reduces the stream map to an ordered set of plain pairs, which can be compared with a literal
  // in one expectation.
  std::set<std::pair<Uuid, StreamFeed>> running() const {
    std::set<std::pair<Uuid, StreamFeed>> keys;
    for (const auto& [key, stream] : coordinator->streams()) keys.insert({key.display, key.feed});
    return keys;
  }
  // Uses of each registry entry, by display and configuration.
  std::map<std::pair<Uuid, std::int64_t>, std::int64_t> captureUses() const {
    // The key holds the frame rate but neither resolution nor pixel format, so entries that differ
    // only in those are added up: an h264 capture and a jpeg capture, both at 30 fps, give 2 under
    // {display, 30}.
    std::map<std::pair<Uuid, std::int64_t>, std::int64_t> uses;
    for (const auto& [key, entry] : registry->entries())
      uses[{key.display, key.configuration.frameRate}] += entry.users;
    return uses;
  }
  // Counts uses rather than entries: two streams that share one capture count as 2. A start that
  // kept a use without keeping a stream would show up here.
  std::int64_t totalUses() const {
    std::int64_t total = 0;
    for (const auto& [key, entry] : registry->entries()) total += entry.users;
    return total;
  }
  // The lookup throws when the stream isn't running, which fails the test. The reference points
  // into the coordinator's own map, so it must not be used after that stream has stopped.
  const StreamCoordinator::Stream& stream(const Uuid& display, StreamFeed feed) {
    return coordinator->streams().at(Key{display, feed});
  }
  // The fake capture stream behind a running stream.
  std::shared_ptr<test::FakeScreenStream> fakeStreamOf(const StreamCoordinator::Stream& running) {
    // The fake is found by matching phase, rate, pixel format and display against the streamer's
    // current capture. The phase check matters because stopped streams with an equal configuration
    // may still be listed. Callers must check for null, which means that no running fake matches.
    auto capture = running.streamer->capture();
    for (const auto& candidate : service.streams())
      if (candidate->phase() == test::FakeScreenStream::Phase::running &&
          candidate->configuration().frameRate == capture->configuration().frameRate &&
          candidate->configuration().pixelFormat == capture->configuration().pixelFormat &&
          candidate->display() == capture->displayID())
        return candidate;
    return nullptr;
  }
  // The virtual display, brought back at 120 Hz.
  void setVirtualTo120() {
    // The change completes in steps that need both the main actor and the passing of time, so each
    // round runs the actor and then moves the fake clock. Fifty rounds of 200 ms allow up to 10 s
    // of fake time; an error or the new rate ends the loop sooner.
    manager->setRefreshRate(virtual_, 120);
    for (int i = 0; i < 50 && manager->configuration(virtual_)->refreshRate != 120 && !manager->lastError.get(); ++i) {
      environment.mainActor().runUntilIdle();
      environment.clock().advance(200ms);
    }
    // Checked before the rate, so that a refused change is reported with its error and can be told
    // from one that merely ran out of rounds.
    EXPECT_EQ(manager->lastError.get(), std::nullopt);
    EXPECT_EQ(manager->configuration(virtual_)->refreshRate, 120);
  }
  // The counter goes up before use, so picture times strictly increase even while the fake clock
  // stands still: the third picture is stamped 3 ms after now.
  Clock::TimePoint nextPictureTime() { return environment.clock().now() + std::chrono::milliseconds(++pictures_); }

 private:
  int pictures_ = 0;
};

TEST_F(StreamCoordinatorTest, SettingsLoadAsStoredWithinTheirListsElseAsDefaults) {
  // Bit rates here are in Mbit/s, as they are stored, and an empty one means no ceiling.
  struct Expected {
    std::int64_t jpegFrameRate;
    std::optional<std::int64_t> jpegMaxBitrate;
    std::int64_t receiverFrameRate;
    std::optional<std::int64_t> receiverMaxBitrate;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json::Json>> stored;
    Expected expected;
  };
  // The rejected values include near misses: the string "60" is not converted although 60 is a
  // rate of the list, and 10.5 is not rounded. Each falls back to its own default, 30 fps or no
  // ceiling.
  const Case cases[] = {
      {"nothing stored", {}, {30, std::nullopt, 30, std::nullopt}},
      {"values of the lists",
       {{"jpegStreamFrameRate", 15},
        {"jpegStreamMaxBitrate", 40},
        {"receiverStreamFrameRate", 120},
        {"receiverStreamMaxBitrate", 3}},
       {15, 40, 120, 3}},
      {"outside the lists (0 is how none is written)",
       {{"jpegStreamFrameRate", 7},
        {"jpegStreamMaxBitrate", 0},
        {"receiverStreamFrameRate", 90},
        {"receiverStreamMaxBitrate", 0}},
       {30, std::nullopt, 30, std::nullopt}},
      {"other types",
       {{"jpegStreamFrameRate", "60"},
        {"jpegStreamMaxBitrate", 10.5},
        {"receiverStreamFrameRate", true},
        {"receiverStreamMaxBitrate", json::Json::array({8})}},
       {30, std::nullopt, 30, std::nullopt}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    SettingsStore store;
    // The store has to be filled before the coordinator is made, since the values are read at
    // creation.
    for (const auto& [key, value] : testCase.stored) store.set(key, value);
    auto loaded = make(&store);
    EXPECT_EQ(loaded->jpegSettings().maxFrameRate, testCase.expected.jpegFrameRate);
    EXPECT_EQ(loaded->jpegSettings().quality, 0.8);
    EXPECT_EQ(loaded->storedJPEGMaxBitrate(), testCase.expected.jpegMaxBitrate);
    // The ceiling handed to encoders is in bits per second while the stored value is in Mbit/s: 40
    // becomes 40'000'000, and no stored value stays no ceiling.
    EXPECT_EQ(loaded->jpegCeiling(), testCase.expected.jpegMaxBitrate
                                         ? std::optional(*testCase.expected.jpegMaxBitrate * 1'000'000)
                                         : std::nullopt);
    EXPECT_EQ(loaded->storedReceiverFrameRate(), testCase.expected.receiverFrameRate);
    EXPECT_EQ(loaded->storedReceiverMaxBitrate(), testCase.expected.receiverMaxBitrate);
    // The mjpeg settings are the same in each case, so the stored JPEG values must not leak into
    // them.
    EXPECT_EQ(loaded->mjpegSettings(), (JPEGSettings{0.6, 15}));
    // Stays at the defaults even with a receiver rate of 120 and a ceiling of 3 stored. Those two
    // are applied by videoEncoderSettings(), when the settings for a stream are put together.
    EXPECT_EQ(loaded->encoderSettings(), VideoEncoderSettings{});
  }
}

TEST_F(StreamCoordinatorTest, SettersWriteAndLogOnlyChangesAndWithoutAStoreWriteNothing) {
  SettingsStore store;
  auto withStore = make(&store);
  struct Case {
    const char* what;
    std::function<void(StreamCoordinator&)> change;
    const char* key;
    std::optional<std::int64_t> written;  // none: nothing written
    // Null means that the change must log nothing at all, not just that one text is absent.
    const char* logged;
  };
  // The cases run in this order on one coordinator and build on each other: "the same JPEG rate"
  // is a repeat only because the case before it set 60. A removed ceiling is written as 0, which
  // loading reads as none.
  const Case cases[] = {
      {"JPEG rate", [](auto& c) { c.setJPEGStreamFrameRate(60); }, "jpegStreamFrameRate", 60, "JPEG at 60 fps"},
      {"the same JPEG rate", [](auto& c) { c.setJPEGStreamFrameRate(60); }, "jpegStreamFrameRate", std::nullopt,
       nullptr},
      {"JPEG ceiling", [](auto& c) { c.setJPEGStreamMaxBitrate(20); }, "jpegStreamMaxBitrate", 20,
       "JPEG at most 20 Mbit/s"},
      {"no JPEG ceiling", [](auto& c) { c.setJPEGStreamMaxBitrate(std::nullopt); }, "jpegStreamMaxBitrate", 0,
       "JPEG at most any bit rate"},
      {"viewer-app rate", [](auto& c) { c.setReceiverStreamFrameRate(120); }, "receiverStreamFrameRate", 120,
       "Receiver app at 120 fps"},
      {"viewer-app ceiling", [](auto& c) { c.setReceiverStreamMaxBitrate(25); }, "receiverStreamMaxBitrate", 25,
       "Receiver app at most 25 Mbit/s"},
      {"no viewer-app ceiling", [](auto& c) { c.setReceiverStreamMaxBitrate(std::nullopt); },
       "receiverStreamMaxBitrate", 0, "Receiver app at most the automatic bit rate"},
      {"the same viewer-app ceiling", [](auto& c) { c.setReceiverStreamMaxBitrate(std::nullopt); },
       "receiverStreamMaxBitrate", std::nullopt, nullptr},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    // With the key gone beforehand, any write makes it reappear, even one of an equal value. That
    // is how a repeated setting is shown to write nothing; the coordinator compares with the value
    // it holds, not with the store.
    store.remove(testCase.key);
    test::LogCapture log;
    testCase.change(*withStore);
    auto written = store.value(testCase.key);
    if (testCase.written) {
      // Has to stop the test here, because the next line dereferences the value.
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, *testCase.written);
    } else {
      EXPECT_FALSE(written);
    }
    if (testCase.logged)
      EXPECT_TRUE(log.contains(testCase.logged));
    else
      EXPECT_TRUE(log.lines().empty());
    // Lets the work that a setter may have queued finish within its own case, before the next case
    // opens its log capture.
    settle();
  }
  // A new coordinator reads back what was written.
  SettingsStore fresh;
  auto writer = make(&fresh);
  writer->setJPEGStreamFrameRate(60);
  writer->setJPEGStreamMaxBitrate(5);
  writer->setReceiverStreamFrameRate(120);
  writer->setReceiverStreamMaxBitrate(40);
  settle();
  // The writer is still alive here, so the values can only have come through the shared store.
  auto reloaded = make(&fresh);
  EXPECT_EQ(reloaded->jpegSettings().maxFrameRate, 60);
  EXPECT_EQ(reloaded->storedJPEGMaxBitrate(), 5);
  EXPECT_EQ(reloaded->storedReceiverFrameRate(), 120);
  EXPECT_EQ(reloaded->storedReceiverMaxBitrate(), 40);

  // Without a store: defaults, and the environment's settings stay untouched.
  environment.settings().set("receiverStreamFrameRate", 60);
  coordinator->setJPEGStreamFrameRate(15);
  coordinator->setReceiverStreamMaxBitrate(5);
  // Still the default although the environment's own settings now say 60: without a store the
  // coordinator doesn't fall back to those.
  EXPECT_EQ(coordinator->storedReceiverFrameRate(), 30);
  EXPECT_EQ(coordinator->jpegSettings().maxFrameRate, 15);
  EXPECT_FALSE(environment.settings().value("jpegStreamFrameRate"));
  EXPECT_FALSE(environment.settings().value("receiverStreamMaxBitrate"));
}

TEST_F(StreamCoordinatorTest, RestoringTheJPEGDefaultsStoresTheDefaultRateAndNoCeiling) {
  SettingsStore store;
  auto withStore = make(&store);
  EXPECT_TRUE(withStore->jpegSettingsAreDefault());
  withStore->setJPEGStreamFrameRate(60);
  EXPECT_FALSE(withStore->jpegSettingsAreDefault());
  // Puts the rate back by hand, so that the ceiling alone makes the settings differ from the
  // defaults in the next check.
  withStore->setJPEGStreamFrameRate(StreamCoordinator::kDefaultJPEGFrameRate);
  withStore->setJPEGStreamMaxBitrate(10);
  EXPECT_FALSE(withStore->jpegSettingsAreDefault());
  withStore->restoreJPEGDefaults();
  EXPECT_TRUE(withStore->jpegSettingsAreDefault());
  EXPECT_EQ(withStore->jpegSettings().maxFrameRate, 30);
  EXPECT_EQ(withStore->storedJPEGMaxBitrate(), std::nullopt);
  // Restoring writes the default values instead of removing the keys, so 30 and 0 are found in the
  // store afterwards.
  EXPECT_EQ(store.value("jpegStreamFrameRate"), json::Json(30));
  EXPECT_EQ(store.value("jpegStreamMaxBitrate"), json::Json(0));
}

TEST_F(StreamCoordinatorTest, CaptureConfigurationsFollowFeedDisplayAndSettings) {
  // A screen at 59.94 Hz.
  displays.addScreen("HDMI-1", {6000, 0, 1280, 1024}, 59.94);
  screens.refresh();
  // Guards the index below: the fixture's screen comes first and the one just added second.
  ASSERT_EQ(screens.screens().size(), 2u);
  const Uuid slow = screens.screens()[1].id;
  EXPECT_EQ(coordinator->displayRefreshRate(virtual_), 60);
  // The fraction is dropped, not rounded: 59.94 Hz counts as 59, so a capture never asks for more
  // pictures than the screen shows.
  EXPECT_EQ(coordinator->displayRefreshRate(slow), 59);
  EXPECT_EQ(coordinator->displayRefreshRate(unknown), 60);

  struct Case {
    const char* what;
    std::function<void(StreamCoordinator&)> settings;
    Uuid display;
    StreamFeed feed;
    CaptureConfiguration expected;
  };
  auto receiverAt120 = [](StreamCoordinator& c) { c.setReceiverStreamFrameRate(120); };
  auto retina = [](StreamCoordinator& c) { c.setScreensRetina(true); };
  auto nothing = [](StreamCoordinator&) {};
  // The rate is the lower of the feed's rate and the display's: 120 wanted at 60 Hz gives 60, and
  // 60 wanted on the slow screen gives 59. Video feeds take virtual displays at native size and
  // screens at logical size unless Retina screens are on; the jpeg and mjpeg cases are logical.
  const Case cases[] = {
      {"a 60 Hz virtual display at 120 fps",
       receiverAt120,
       virtual_,
       StreamFeed::h264,
       {60, Resolution::native, true, kNV12Format}},
      {"a screen in h264", nothing, screen, StreamFeed::h264, {30, Resolution::logical, true, kNV12Format}},
      {"a screen in h264 with Retina screens",
       retina,
       screen,
       StreamFeed::h264,
       {30, Resolution::native, true, kNV12Format}},
      {"a screen slower than the rate",
       receiverAt120,
       slow,
       StreamFeed::h264,
       {59, Resolution::logical, true, kNV12Format}},
      {"an unknown display counts as virtual at 60 Hz",
       receiverAt120,
       unknown,
       StreamFeed::h264,
       {60, Resolution::native, true, kNV12Format}},
      {"jpeg", nothing, virtual_, StreamFeed::jpeg, {30, Resolution::logical, true, kBGRA}},
      {"jpeg at 60 on a 59 Hz screen",
       [](auto& c) { c.setJPEGStreamFrameRate(60); },
       slow,
       StreamFeed::jpeg,
       {59, Resolution::logical, true, kBGRA}},
      {"mjpeg whatever the JPEG rate",
       [](auto& c) { c.setJPEGStreamFrameRate(60); },
       virtual_,
       StreamFeed::mjpeg,
       {15, Resolution::logical, true, kBGRA}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    // A new coordinator for each case keeps one case's settings out of the next.
    auto fresh = make(nullptr);
    testCase.settings(*fresh);
    EXPECT_EQ(fresh->captureConfiguration(testCase.display, testCase.feed), testCase.expected);
  }
  // The same virtual display at 120 Hz is captured at 120 for the video feeds.
  setVirtualTo120();
  // The same coordinator answered 60 earlier in this test, so the rate is looked up at each call
  // and not remembered.
  EXPECT_EQ(coordinator->displayRefreshRate(virtual_), 120);
  coordinator->setReceiverStreamFrameRate(120);
  EXPECT_EQ(coordinator->captureConfiguration(virtual_, StreamFeed::hevc),
            (CaptureConfiguration{120, Resolution::native, true, kNV12Format}));
  // The caller's rate is taken as given, 45 here, although it is in no list of choices. Only the
  // ceiling comes from the stored settings, turned from 8 Mbit/s into 8'000'000 bits per second.
  EXPECT_EQ(coordinator->videoEncoderSettings(45).frameRate, 45);
  coordinator->setReceiverStreamMaxBitrate(8);
  EXPECT_EQ(coordinator->videoEncoderSettings(45).maxBitrate, 8'000'000);
}

TEST_F(StreamCoordinatorTest, ViewerAppFrameRateChoicesReach120OnlyWhereSomethingDoes) {
  EXPECT_EQ(coordinator->receiverFrameRateChoices(), (std::vector<std::int64_t>{15, 30, 60}));
  // The display still runs at 60 Hz. A rate that is already chosen stays in the list, so that the
  // current choice can be shown.
  coordinator->setReceiverStreamFrameRate(120);
  EXPECT_EQ(coordinator->receiverFrameRateChoices(), (std::vector<std::int64_t>{15, 30, 60, 120}));
  // This coordinator keeps the default rate of 30, so 120 can only enter its list through the
  // display. It is made before the switch, which shows that the list is worked out when asked for.
  auto fresh = make(nullptr);
  setVirtualTo120();
  EXPECT_EQ(fresh->receiverFrameRateChoices(), (std::vector<std::int64_t>{15, 30, 60, 120}));
}

TEST_F(StreamCoordinatorTest, WatchersComingAndGoingStartAndStopExactlyTheirStreams) {
  // Steps add up: each one starts from the viewers the steps before it left, and running is the
  // full set expected afterwards, on both displays. refreshed names the displays whose viewers
  // changed.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<Uuid> refreshed;
    std::set<std::pair<Uuid, StreamFeed>> running;
  };
  // Declared outside the table because the lambdas fill them in by reference and later steps
  // remove the same viewers.
  Uuid appViewer, browser, player, secondApp;
  const std::vector<Step> steps = {
      {"an app viewer on the virtual display",
       [&] { appViewer = server->addViewer(virtual_, StreamFeed::h264); },
       {virtual_},
       {{virtual_, StreamFeed::h264}}},
      {"a browser and a media player there too",
       [&] {
         browser = server->addViewer(virtual_, StreamFeed::jpeg);
         player = server->addViewer(virtual_, StreamFeed::mjpeg);
       },
       {virtual_},
       {{virtual_, StreamFeed::h264}, {virtual_, StreamFeed::jpeg}, {virtual_, StreamFeed::mjpeg}}},
      {"an HEVC viewer of the screen",
       [&] { secondApp = server->addViewer(screen, StreamFeed::hevc); },
       {screen},
       {{virtual_, StreamFeed::h264},
        {virtual_, StreamFeed::jpeg},
        {virtual_, StreamFeed::mjpeg},
        {screen, StreamFeed::hevc}}},
      {"the browser leaves",
       [&] { server->removeViewer(browser); },
       {virtual_},
       {{virtual_, StreamFeed::h264}, {virtual_, StreamFeed::mjpeg}, {screen, StreamFeed::hevc}}},
      {"the app viewer moves to the screen",
       [&] {
         server->removeViewer(appViewer);
         appViewer = server->addViewer(screen, StreamFeed::h264);
       },
       {virtual_, screen},
       {{virtual_, StreamFeed::mjpeg}, {screen, StreamFeed::hevc}, {screen, StreamFeed::h264}}},
      {"everybody leaves", [&] { server->removeAll(); }, {virtual_, screen}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // A refresh looks at one display only, so the move from the virtual display to the screen
    // needs both: one stops the old stream, the other starts the new one.
    for (const Uuid& display : step.refreshed) refresh(display);
    EXPECT_EQ(running(), step.running);
    std::set<Uuid> active;
    for (const auto& [display, feed] : step.running) active.insert(display);
    EXPECT_EQ(coordinator->activeDisplays(), active);
    // One capture use per stream.
    EXPECT_EQ(totalUses(), static_cast<std::int64_t>(step.running.size()));
  }
  settle();
  // Captures are given back by work that may outlast the refresh, hence the settle before this.
  // The entries themselves must be gone, not just left with zero users.
  EXPECT_TRUE(registry->entries().empty());
  EXPECT_EQ(service.runningStreams(), 0u);
}

TEST_F(StreamCoordinatorTest, FramesFlowToTheServerAndARefreshWithViewersAsksForAKeyFrame) {
  const Uuid viewer = server->addViewer(virtual_, StreamFeed::h264, true);
  refresh(virtual_);
  // The reference stays usable across the second refresh because that one keeps the running stream
  // instead of replacing it.
  const auto& running = stream(virtual_, StreamFeed::h264);
  auto fake = fakeStreamOf(running);
  ASSERT_TRUE(fake);
  // Native size of the hiDPI display.
  EXPECT_EQ(fake->configuration().width, 2560);
  // The fake delivers a picture only when told to, which is what makes the exact counts below
  // possible.
  fake->deliverFrame(nextPictureTime());
  ASSERT_TRUE(eventually([&] { return server->receivedCount(viewer) == 1; }));
  // The first picture used up the request made at the start, so the flag seen after the next
  // refresh is a new one.
  EXPECT_FALSE(running.streamer->keyframeRequested());
  refresh(virtual_);
  EXPECT_TRUE(running.streamer->keyframeRequested());
  fake->deliverFrame(nextPictureTime());
  ASSERT_TRUE(eventually([&] { return server->receivedCount(viewer) == 2; }));
  // One entry per encoded picture: the first is forced by the start and the second by the refresh.
  EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, true}));
  EXPECT_EQ(encoders.made().back().video->frameRate, 30);
}

TEST_F(StreamCoordinatorTest, ANewcomerOfARunningFeedGetsAPictureAtOnceOnAStillScreenAndTheNextOneOnAMovingScreen) {
  // Each round ends with no viewers and no stream, so the next one gets a new encoder and its
  // forced() list starts empty.
  for (StreamFeed feed : allStreamFeeds) {
    for (bool moving : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rawValue(feed) << (moving ? ", moving screen" : ", still screen"));
      const Uuid first = server->addViewer(virtual_, feed, true);
      refresh(virtual_);
      auto fake = fakeStreamOf(stream(virtual_, feed));
      ASSERT_TRUE(fake);
      fake->deliverFrame(nextPictureTime());
      ASSERT_TRUE(eventually([&] { return server->receivedCount(first) == 1; }));
      // On a still screen the capture delivers nothing more.
      if (!moving) environment.clock().advance(1s);

      const Uuid newcomer = server->addViewer(virtual_, feed, true);
      refresh(virtual_);
      // The picture arrives before the clock moves on, so it answers the newcomer's request and no
      // repeat is due afterwards.
      if (moving) fake->deliverFrame(nextPictureTime());
      ASSERT_TRUE(eventually([&] { return server->receivedCount(newcomer) == 1; }));
      // Nothing more follows: one repeat on the still screen, none beside the picture that came on the moving one.
      environment.clock().advance(1s);
      settle();
      // Two encoded pictures in either case: the one for the first viewer and the one for the
      // newcomer, both forced.
      EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, true}));
      // Both viewers share one stream, so the picture made for the newcomer also reaches the first
      // viewer: 2 against 1.
      EXPECT_EQ(server->receivedCount(first), 2u);
      EXPECT_EQ(server->receivedCount(newcomer), 1u);

      // A viewer whose window reopened asks through the server: the picture again, now that the screen is still.
      coordinator->requestKeyframe(virtual_, feed);
      // No clock step is needed here, since a second without pictures has already passed.
      ASSERT_TRUE(eventually([&] { return server->receivedCount(newcomer) == 2; }));
      settle();
      EXPECT_EQ(encoders.last()->forced(), (std::vector<bool>{true, true, true}));
      // A feed that does not run is not started by an ask.
      coordinator->requestKeyframe(screen, feed);
      EXPECT_FALSE(coordinator->streams().contains(Key{screen, feed}));

      server->removeAll();
      refresh(virtual_);
      settle();
    }
  }
}

TEST_F(StreamCoordinatorTest, AFrameRateChangeMovesOnlyItsFeedsToNewCaptures) {
  server->addViewer(virtual_, StreamFeed::h264, true);
  const Uuid browser = server->addViewer(virtual_, StreamFeed::jpeg, true);
  server->addViewer(virtual_, StreamFeed::mjpeg, true);
  refresh(virtual_);
  ASSERT_EQ(running().size(), 3u);
  // Kept to show below that the stream is moved with its streamer and not stopped and started
  // again.
  auto jpegStreamer = stream(virtual_, StreamFeed::jpeg).streamer;
  using Uses = std::map<std::pair<Uuid, std::int64_t>, std::int64_t>;
  // jpeg at 30 fps, mjpeg at 15 (both logical BGRA), h264 at 30 (native NV12).
  EXPECT_EQ(captureUses(), (Uses{{{virtual_, 30}, 2}, {{virtual_, 15}, 1}}));

  // No refresh follows: the setter itself begins the move, which completes later. The wait
  // therefore looks the stream up afresh on each try.
  coordinator->setJPEGStreamFrameRate(15);
  ASSERT_TRUE(waitFor([&] { return stream(virtual_, StreamFeed::jpeg).captureConfiguration.frameRate == 15; }));
  settle();
  // The jpeg stream now shares the mjpeg stream's capture; the others stayed where they were.
  EXPECT_EQ(stream(virtual_, StreamFeed::jpeg).streamer, jpegStreamer);
  EXPECT_EQ(stream(virtual_, StreamFeed::jpeg).streamer->capture(),
            stream(virtual_, StreamFeed::mjpeg).streamer->capture());
  EXPECT_EQ(stream(virtual_, StreamFeed::mjpeg).captureConfiguration.frameRate, 15);
  EXPECT_EQ(stream(virtual_, StreamFeed::h264).captureConfiguration.frameRate, 30);
  // One use moved over: 30 fps went from 2 to 1 and 15 fps from 1 to 2. A move that forgot to
  // release its old capture would leave 2 at 30 fps.
  EXPECT_EQ(captureUses(), (Uses{{{virtual_, 30}, 1}, {{virtual_, 15}, 2}}));
  // Frames of the new capture reach the browser.
  auto fake = fakeStreamOf(stream(virtual_, StreamFeed::jpeg));
  ASSERT_TRUE(fake);
  fake->deliverFrame(nextPictureTime());
  // Exactly one, because no picture was delivered before the move.
  ASSERT_TRUE(eventually([&] { return server->receivedCount(browser) == 1; }));

  // The viewer-app rate moves h264 and hands its encoders the new rate.
  auto encoding = stream(virtual_, StreamFeed::h264).encoding;
  ASSERT_TRUE(encoding);
  coordinator->setReceiverStreamFrameRate(60);
  ASSERT_TRUE(waitFor([&] { return stream(virtual_, StreamFeed::h264).captureConfiguration.frameRate == 60; }));
  settle();
  // The new rate is written into the settings object that the encoders already share, so the
  // stream keeps the same object.
  EXPECT_EQ(encoding->get().frameRate, 60);
  EXPECT_EQ(stream(virtual_, StreamFeed::h264).encoding, encoding);
  EXPECT_EQ(captureUses(), (Uses{{{virtual_, 60}, 1}, {{virtual_, 15}, 2}}));

  // Retina screens change nothing for a virtual display, which is always captured at its pixel size.
  const auto streamsBefore = service.streams().size();
  coordinator->setScreensRetina(true);
  settle();
  // The count would grow if a capture had been started anew, even one with an equal configuration.
  EXPECT_EQ(service.streams().size(), streamsBefore);
}

TEST_F(StreamCoordinatorTest, CeilingsReachRunningEncodersWithoutMovingCaptures) {
  const Uuid app = server->addViewer(screen, StreamFeed::h264, true);
  const Uuid browser = server->addViewer(screen, StreamFeed::jpeg, true);
  const Uuid player = server->addViewer(screen, StreamFeed::mjpeg, true);
  refresh(screen);
  for (StreamFeed feed : {StreamFeed::h264, StreamFeed::jpeg, StreamFeed::mjpeg}) {
    auto fake = fakeStreamOf(stream(screen, feed));
    ASSERT_TRUE(fake);
    fake->deliverFrame(nextPictureTime());
  }
  // Once each viewer has a picture, every feed's encoder has been made and can be looked up below.
  ASSERT_TRUE(eventually([&] {
    return server->receivedCount(app) == 1 && server->receivedCount(browser) == 1 && server->receivedCount(player) == 1;
  }));
  const auto streamsBefore = service.streams().size();
  // Both still-picture feeds use the jpeg codec, so quality tells them apart: 0.6 is mjpeg and
  // anything else is jpeg. For video codecs the second argument has no effect. A miss is recorded
  // as a failure and an empty value returned, since an ASSERT can't be used in a function that
  // returns something.
  auto madeFor = [&](FrameHeader::Codec codec, bool mjpeg = false) {
    for (const auto& made : encoders.made())
      if (made.codec == codec && (codec != FrameHeader::Codec::jpeg || (made.jpeg->quality == 0.6) == mjpeg))
        return made;
    ADD_FAILURE() << "no encoder";
    return test::FakeEncoderMaker::Made{};
  };
  auto video = madeFor(FrameHeader::Codec::h264);
  auto jpeg = madeFor(FrameHeader::Codec::jpeg);
  auto mjpeg = madeFor(FrameHeader::Codec::jpeg, true);
  EXPECT_EQ(jpeg.ceiling(), std::nullopt);
  EXPECT_EQ(video.live().maxBitrate, std::nullopt);

  coordinator->setJPEGStreamMaxBitrate(10);
  coordinator->setReceiverStreamMaxBitrate(8);
  // Read without settling first: a ceiling must have reached the running encoders by the time the
  // setter returns.
  EXPECT_EQ(jpeg.ceiling(), 10'000'000);
  // The JPEG ceiling is for the jpeg feed only; mjpeg shares the codec but not the limit.
  EXPECT_EQ(mjpeg.ceiling(), std::nullopt);
  EXPECT_EQ(video.live().maxBitrate, 8'000'000);
  EXPECT_EQ(video.live().frameRate, 30);
  settle();
  EXPECT_EQ(service.streams().size(), streamsBefore);
  EXPECT_EQ(encoders.made().size(), 3u);
}

// A failed start also tells the server, whose watchers of that feed would otherwise wait for a picture for good.
TEST_F(StreamCoordinatorTest, AFailedStartSetsLastErrorAndTheNextStartClearsIt) {
  const Uuid watcher = server->addViewer(unknown, StreamFeed::jpeg);
  test::LogCapture log;
  // The refresh completes normally even though the start fails. The failure shows in lastError, in
  // the log and at the server.
  refresh(unknown);
  EXPECT_EQ(coordinator->lastError.get(),
            "Streaming: The display isn't available. If it's a virtual display, reactivate it on the Virtual Displays "
            "page.");
  EXPECT_TRUE(log.contains("could not start streaming " + unknown.string() + " as jpeg: The display isn't available."));
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(registry->entries().empty());
  EXPECT_EQ(server->unstreamable(), (std::vector<std::pair<Uuid, StreamFeed>>{{unknown, StreamFeed::jpeg}}));
  // The server drops the viewer once it is told that the feed can't be streamed.
  EXPECT_FALSE(server->viewer(watcher));

  server->addViewer(virtual_, StreamFeed::jpeg);
  refresh(virtual_);
  // The error concerned another display, yet one successful start is enough to clear it.
  EXPECT_EQ(coordinator->lastError.get(), std::nullopt);
  EXPECT_TRUE(log.contains("streaming display " + virtual_.string() + " as jpeg at 30 fps"));
  // Still the one report from the failed start: a successful start adds none.
  EXPECT_EQ(server->unstreamable().size(), 1u);
}

TEST_F(StreamCoordinatorTest, RacingStartsOfOneKeyEndWithOneStreamAndOneCaptureUse) {
  server->addViewer(virtual_, StreamFeed::jpeg);
  // Holding the starts brings both refreshes to the point of waiting for a capture before either
  // has a stream in place, so each believes that it has to start one.
  service.holdStarts();
  auto first = test::startTask(environment.mainActor(), coordinator->refresh(virtual_));
  auto second = test::startTask(environment.mainActor(), coordinator->refresh(virtual_));
  settle();
  service.letStartsGo();
  ASSERT_TRUE(waitFor([&] { return *first && *second; }));
  EXPECT_EQ(running().size(), 1u);
  // The start that loses must give its capture use back; otherwise this would be 2 with only one
  // stream running.
  EXPECT_EQ(totalUses(), 1);

  // Watchers gone while a start waits for its capture: nothing is kept.
  server->removeAll();
  // Clears the jpeg stream of the first part, which would otherwise still count in the checks at
  // the end.
  coordinator->stopAll();
  server->addViewer(screen, StreamFeed::mjpeg);
  service.holdStarts();
  auto starting = test::startTask(environment.mainActor(), coordinator->refresh(screen));
  settle();
  // No refresh follows the removal, so the waiting start has to look at the viewers again once its
  // capture is there, and release the capture when nobody is left.
  server->removeAll();
  service.letStartsGo();
  ASSERT_TRUE(waitFor([&] { return *starting; }));
  settle();
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(registry->entries().empty());
}

}  // namespace
}  // namespace jx
