// Watching and stopping, the display lists and their re-check, and the WebRTC offer on watching.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;
using test::kScreen;
using test::kVirtual;
using test::RecordingTransport;
using test::RecordingWebRTC;
using test::sampleDisplays;
using test::ServerFixture;

const Uuid kOther = *Uuid::parse("33333333-3333-4333-8333-333333333333");
// A saved virtual display that is switched off: listed, inactive.
const Uuid kSwitchedOff = *Uuid::parse("44444444-4444-4444-8444-444444444444");
const DisplaySummary kSwitchedOffSummary{kSwitchedOff, "Off", 800, 600, false, false, false, false};
const char* kWatchingBrowserHello = R"({"type":"hello","kind":"browser","name":"Firefox","codecs":["jpeg"]})";
const char* kWatchingAppHello = R"({"type":"hello","kind":"ios","name":"iPad","codecs":["h264"]})";

std::string watchersOf(const Uuid& display) {
  return "watchers " + display.string();
}

TEST(Watching, WatchStartsAFreshWindowAndTellsTheWatchers) {
  ServerFixture fixture;
  fixture.openToAll();
  auto app = fixture.welcomed(kWatchingAppHello, 2);
  fixture.clearEvents();

  ASSERT_TRUE(fixture.watch(*app, kVirtual));
  EXPECT_EQ(app->types(), (std::vector<std::string>{"watching", "pong"}));
  EXPECT_EQ(app->last<ServerMessage::Watching>()->display, kVirtual);
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{watchersOf(kVirtual), "change"}));
  auto record = fixture.client(*app);
  EXPECT_EQ(record->summary.watching, kVirtual);
  EXPECT_TRUE(record->needsKeyframe);
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->watchedDisplays(); }), std::vector<Uuid>{kVirtual});

  // Watching the same display again starts its window afresh; nothing is released, no other display told.
  const auto at = fixture.environment.clock().now();
  fixture.change(*app, [&](StreamServer::Client& client) {
    client.inFlight = {{1, at}};
    client.needsKeyframe = false;
  });
  fixture.clearEvents();
  app->clear();
  ASSERT_TRUE(fixture.watch(*app, kVirtual));
  EXPECT_EQ(app->types(), (std::vector<std::string>{"watching", "pong"}));
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{watchersOf(kVirtual), "change"}));
  record = fixture.client(*app);
  EXPECT_TRUE(record->inFlight.empty());
  EXPECT_TRUE(record->needsKeyframe);
}

TEST(Watching, SwitchingDisplaysReleasesInputThenTellsTheOldDisplayThenTheNew) {
  ServerFixture fixture;
  fixture.openToAll();
  auto app = fixture.welcomed(kWatchingAppHello, 2);
  ASSERT_TRUE(fixture.watch(*app, kVirtual));
  fixture.clearEvents();
  app->clear();

  ASSERT_TRUE(fixture.watch(*app, kScreen));
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", watchersOf(kVirtual), watchersOf(kScreen), "change"}));
  EXPECT_EQ(fixture.inputs(), std::vector<InputDelivery>{InputDelivery::ended(app->id())});
  EXPECT_EQ(app->types(), (std::vector<std::string>{"watching", "pong"}));
  EXPECT_EQ(app->last<ServerMessage::Watching>()->display, kScreen);

  fixture.clearEvents();
  app->receive(R"({"type":"unwatch"})");
  ASSERT_TRUE(fixture.settle(*app));
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", watchersOf(kScreen), "change"}));
  EXPECT_FALSE(fixture.client(*app)->summary.watching);
  EXPECT_TRUE(fixture.onServer([&] { return fixture.server->watchedDisplays(); }).empty());

  // Unwatching while watching nothing is quiet.
  fixture.clearEvents();
  app->receive(R"({"type":"unwatch"})");
  ASSERT_TRUE(fixture.settle(*app));
  EXPECT_EQ(fixture.events(), std::vector<std::string>{"change"});
}

TEST(Watching, RefusedWatchesLeaveTheViewerAsItWas) {
  struct Case {
    const char* what;
    bool welcomed;
    Uuid display;
    const char* error;
  };
  const Case cases[] = {
      {"before the welcome", false, kVirtual, "pair first"},
      {"an unknown display", true, kOther, "no such display"},
      {"a screen while unpaired", true, kScreen,
       "enter the pairing code to see this Mac's built-in and connected displays"},
      {"a switched-off display", true, kSwitchedOff, "display unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture fixture;
    fixture.displays = sampleDisplays();
    fixture.displays.push_back(kSwitchedOffSummary);
    auto viewer = fixture.connect();
    if (c.welcomed) {
      // Admitted unpaired: pairing is required only after its welcome.
      fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
      ASSERT_TRUE(fixture.exchange(*viewer, kWatchingBrowserHello));
      fixture.onServer([&] { fixture.server->setRequiresPairing(true); });
      ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
    }
    fixture.clearEvents();
    viewer->clear();
    const int callsBefore = fixture.providerCalls;

    ASSERT_TRUE(fixture.watch(*viewer, c.display));
    EXPECT_EQ(viewer->types(), (std::vector<std::string>{"error", "pong"}));
    EXPECT_EQ(viewer->last<ServerMessage::Error>()->reason, c.error);
    EXPECT_TRUE(fixture.events().empty());
    EXPECT_FALSE(viewer->closed());
    EXPECT_EQ(fixture.client(*viewer)->summary.watching, c.welcomed ? std::optional(kVirtual) : std::nullopt);
    // Only a display missing from the list, or switched off in it, asks for a fresh one.
    EXPECT_EQ(fixture.providerCalls - callsBefore, c.display == kOther || c.display == kSwitchedOff ? 1 : 0);
  }
}

// The list the server holds lags behind the computer's by a hand-over: a display that appeared, or was switched on,
// a moment ago is watched once the list is asked for afresh.
TEST(Watching, ADisplayThatJustAppearedCanBeWatchedAfterTheListIsRefreshed) {
  struct Case {
    const char* what;
    std::vector<DisplaySummary> held;
  };
  const Case cases[] = {
      {"appeared", sampleDisplays()},
      {"switched on", {sampleDisplays()[0], sampleDisplays()[1], {kOther, "New", 800, 600, true, false, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture fixture;
    fixture.openToAll();
    fixture.onServer([&] { fixture.server->setOfferedDisplays(c.held); });
    auto viewer = fixture.welcomed(kWatchingBrowserHello);
    fixture.displays.push_back({kOther, "New", 800, 600, true, true, false, false});

    ASSERT_TRUE(fixture.watch(*viewer, kOther));
    EXPECT_EQ(viewer->types(), (std::vector<std::string>{"watching", "pong"}));
    EXPECT_EQ(fixture.client(*viewer)->summary.watching, kOther);
    EXPECT_EQ(fixture.onServer([&] { return fixture.server->offeredDisplays().size(); }), 3u);
  }
}

TEST(Watching, AViewerThatLeavesWhileTheListIsAwaitedIsSentNothing) {
  ServerFixture fixture;
  fixture.openToAll();
  auto viewer = fixture.welcomed(kWatchingBrowserHello);
  fixture.providerDelay = 1s;
  fixture.clearEvents();

  const int callsBefore = fixture.providerCalls;
  viewer->receive(R"({"type":"watch","display":")" + kOther.string() + "\"}");
  ASSERT_TRUE(fixture.waitFor([&] { return fixture.providerCalls > callsBefore; }));
  viewer->peerCloses();
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));
  fixture.environment.clock().advance(1s);
  fixture.onServer([] {});
  EXPECT_TRUE(viewer->texts().empty());
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", "change"}));
}

TEST(Watching, WebRTCIsOfferedToWebRTCViewersWhenTheyWatch) {
  ServerFixture fixture;
  fixture.openToAll();
  auto browser = fixture.welcomed(R"({"type":"hello","kind":"browser","device":"dev-1","codecs":["webrtc","jpeg"]})");

  // Off: the viewer watches but is told that WebRTC is off.
  ASSERT_TRUE(fixture.watch(*browser, kVirtual));
  EXPECT_EQ(browser->types(), (std::vector<std::string>{"watching", "error", "pong"}));
  EXPECT_EQ(browser->last<ServerMessage::Error>()->reason,
            "WebRTC is turned off on the Mac. Turn on Efficient Streaming (WebRTC) in Vellumar Redozo, or choose "
            "Compatibility Streaming (JPEG).");
  EXPECT_EQ(fixture.client(*browser)->summary.watching, kVirtual);

  auto webRTC = std::make_shared<RecordingWebRTC>();
  fixture.onServer([&] { fixture.server->setWebRTC(webRTC); });
  browser->clear();
  ASSERT_TRUE(fixture.watch(*browser, kScreen));
  EXPECT_EQ(browser->types(), (std::vector<std::string>{"watching", "pong"}));
  auto offers = webRTC->offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].client, browser->id());
  EXPECT_EQ(offers[0].display, kScreen);
  EXPECT_EQ(offers[0].device, "dev-1");

  // The endpoint sends from its own thread straight to the viewer's connection.
  browser->clear();
  std::thread([&] { offers[0].send(ServerMessage::Offer{"v=0"}); }).join();
  EXPECT_EQ(browser->last<ServerMessage::Offer>(), ServerMessage::Offer{"v=0"});

  fixture.clearEvents();
  browser->receive(R"({"type":"unwatch"})");
  ASSERT_TRUE(fixture.settle(*browser));
  EXPECT_EQ(webRTC->closedPeers(), std::vector<Uuid>{browser->id()});

  // A JPEG browser is never offered WebRTC.
  auto jpeg = fixture.welcomed(kWatchingBrowserHello, 1, "192.0.2.11:50000");
  ASSERT_TRUE(fixture.watch(*jpeg, kVirtual));
  EXPECT_EQ(webRTC->offers().size(), 1u);
  jpeg->receive(R"({"type":"unwatch"})");
  ASSERT_TRUE(fixture.settle(*jpeg));
  EXPECT_EQ(webRTC->closedPeers().size(), 1u);

  // Once the viewer is gone, the send function reaches nobody.
  browser->peerCloses();
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*browser); }));
  offers[0].send(ServerMessage::Offer{"late"});
}

TEST(Watching, WatcherQueriesCountWelcomedViewersOfTheExactFeed) {
  ServerFixture fixture;
  fixture.openToAll();
  auto h264 = fixture.welcomed(kWatchingAppHello, 2, "192.0.2.10:50000");
  auto hevc = fixture.welcomed(R"({"type":"hello","kind":"mac","codecs":["hevc"]})", 2, "192.0.2.11:50000");
  auto browser =
      fixture.welcomed(R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})", 1, "192.0.2.12:50000");
  auto elsewhere = fixture.welcomed(kWatchingBrowserHello, 1, "192.0.2.13:50000");
  auto unwelcomed = fixture.connect("192.0.2.14:50000");
  for (auto* viewer : {h264.get(), hevc.get(), browser.get()}) ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
  ASSERT_TRUE(fixture.watch(*elsewhere, kScreen));
  fixture.change(*unwelcomed, [](StreamServer::Client& client) {
    client.codecs = {"jpeg"};
    client.summary.watching = kVirtual;
  });
  auto player = fixture.streamLinkViewer(kVirtual);

  auto ids = [&](StreamFeed feed) {
    std::set<Uuid> found;
    for (const auto& summary : fixture.onServer([&] { return fixture.server->currentWatchers(kVirtual, feed); }))
      found.insert(summary.id);
    return found;
  };
  EXPECT_EQ(ids(StreamFeed::h264), std::set<Uuid>{h264->id()});
  EXPECT_EQ(ids(StreamFeed::hevc), std::set<Uuid>{hevc->id()});
  EXPECT_EQ(ids(StreamFeed::jpeg), std::set<Uuid>{browser->id()});
  EXPECT_EQ(ids(StreamFeed::mjpeg), std::set<Uuid>{player->id()});
  auto count = [&](const Uuid& display, std::string_view name) {
    return fixture.onServer([&] { return fixture.server->codecWatcherCount(display, name); });
  };
  EXPECT_EQ(count(kVirtual, "webrtc"), 1);
  EXPECT_EQ(count(kVirtual, "jpeg"), 1);
  EXPECT_EQ(count(kScreen, "jpeg"), 1);
  EXPECT_EQ(count(kVirtual, "JPEG"), 0);
  EXPECT_EQ(count(kVirtual, "jpe"), 0);
  EXPECT_EQ(count(kOther, "jpeg"), 0);
}

// Who may watch what after pairing is turned on: unpaired viewers lose the screens, paired ones keep them,
// virtual displays stay open to everyone, and a stream link on a screen is closed.
TEST(Watching, TurningPairingOnLocksScreensForUnpairedViewersAndStopsTheirWatching) {
  ServerFixture fixture;
  fixture.openToAll();
  auto onScreen = fixture.welcomed(kWatchingBrowserHello, 1, "192.0.2.10:50000");
  auto onVirtual = fixture.welcomed(kWatchingBrowserHello, 1, "192.0.2.11:50000");
  auto paired = fixture.welcomed(kWatchingAppHello, 2, "192.0.2.12:50000");
  paired->receive(R"({"type":"pair","pin":"012345"})");
  ASSERT_TRUE(fixture.settle(*paired));
  ASSERT_TRUE(fixture.watch(*onScreen, kScreen));
  ASSERT_TRUE(fixture.watch(*onVirtual, kVirtual));
  ASSERT_TRUE(fixture.watch(*paired, kScreen));
  auto player = fixture.streamLinkViewer(kScreen);
  for (auto* viewer : {onScreen.get(), onVirtual.get(), paired.get()}) viewer->clear();
  fixture.clearEvents();
  test::LogCapture log;

  fixture.onServer([&] {
    fixture.server->setRequiresPairing(true);
    fixture.server->recheckWatchers();
  });
  auto locked = sampleDisplays();
  locked[1].locked = true;
  for (auto* viewer : {onScreen.get(), onVirtual.get()}) {
    EXPECT_EQ(viewer->types(), std::vector<std::string>{"displays"});
    EXPECT_EQ(viewer->last<ServerMessage::Displays>()->displays, locked);
  }
  EXPECT_TRUE(paired->types().empty());
  EXPECT_FALSE(fixture.client(*onScreen)->summary.watching);
  EXPECT_EQ(fixture.client(*onVirtual)->summary.watching, kVirtual);
  EXPECT_EQ(fixture.client(*paired)->summary.watching, kScreen);
  EXPECT_TRUE(player->closed());
  EXPECT_FALSE(onScreen->closed());
  // The browser's input is released and the screen's watchers told, for it and for the stream link.
  auto events = fixture.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "ended"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), watchersOf(kScreen)), 2);
  EXPECT_EQ(events.back(), "change");
  EXPECT_TRUE(log.contains("<private> no longer watches " + kScreen.string() + ", which it may not any more"));
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*player); }));

  // Nothing changed: nothing is sent.
  fixture.onServer([&] { fixture.server->recheckWatchers(); });
  EXPECT_EQ(onVirtual->count(), 1u);

  // Turning pairing off unlocks the screens again and stops nobody.
  fixture.clearEvents();
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->recheckWatchers();
  });
  EXPECT_EQ(onVirtual->last<ServerMessage::Displays>()->displays, sampleDisplays());
  EXPECT_EQ(onScreen->last<ServerMessage::Displays>()->displays, sampleDisplays());
  EXPECT_EQ(fixture.events(), std::vector<std::string>{"change"});
  EXPECT_EQ(fixture.client(*onVirtual)->summary.watching, kVirtual);
}

TEST(Watching, ADisplayLeavingTheListStopsItsWatchers) {
  ServerFixture fixture;
  fixture.openToAll();
  auto viewer = fixture.welcomed(kWatchingBrowserHello);
  ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
  viewer->clear();
  fixture.clearEvents();

  fixture.onServer([&] {
    fixture.server->setOfferedDisplays({sampleDisplays()[1]});
    fixture.server->recheckWatchers();
  });
  EXPECT_EQ(viewer->last<ServerMessage::Displays>()->displays, std::vector<DisplaySummary>{sampleDisplays()[1]});
  EXPECT_FALSE(fixture.client(*viewer)->summary.watching);
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", watchersOf(kVirtual), "change"}));
}

// A WebRTC endpoint, and an app viewer, a JPEG browser and a WebRTC browser that each watch kVirtual, their messages
// so far cleared.
struct WatchersOfTheVirtualDisplay {
  std::shared_ptr<RecordingWebRTC> webRTC = std::make_shared<RecordingWebRTC>();
  std::shared_ptr<RecordingTransport> app, jpeg, browser;

  explicit WatchersOfTheVirtualDisplay(ServerFixture& fixture) {
    fixture.onServer([&] { fixture.server->setWebRTC(webRTC); });
    app = fixture.welcomed(kWatchingAppHello, 2, "192.0.2.10:50000");
    jpeg = fixture.welcomed(kWatchingBrowserHello, 1, "192.0.2.11:50000");
    browser = fixture.welcomed(R"({"type":"hello","kind":"browser","codecs":["webrtc"]})", 1, "192.0.2.12:50000");
    for (auto* viewer : all()) {
      EXPECT_TRUE(fixture.watch(*viewer, kVirtual));
      viewer->clear();
    }
  }
  std::vector<RecordingTransport*> all() const { return {app.get(), jpeg.get(), browser.get()}; }
};

// A display that goes while it is watched (switched off, so listed inactive; or gone from the list): every viewer of
// it, in each feed, gets its new list and then the reason, and no longer watches; its WebRTC peer is closed, a
// stream link on it is closed (the player sees the end), and the viewer of another display hears nothing.
TEST(Watching, ADisplayThatGoesWhileWatchedEndsEveryWatchOfItWithTheReason) {
  struct Case {
    const char* what;
    std::vector<DisplaySummary> after;
    // The answer to watching it again.
    const char* refused;
  };
  auto switchedOff = sampleDisplays();
  switchedOff[0].connected = false;
  const Case cases[] = {{"switched off", switchedOff, "display unavailable"},
                        {"gone from the list", {sampleDisplays()[1]}, "no such display"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture fixture;
    fixture.openToAll();
    WatchersOfTheVirtualDisplay watchers(fixture);
    auto& [webRTC, app, jpeg, browser] = watchers;
    auto elsewhere = fixture.welcomed(kWatchingBrowserHello, 1, "192.0.2.13:50000");
    ASSERT_TRUE(fixture.watch(*elsewhere, kScreen));
    elsewhere->clear();
    auto player = fixture.streamLinkViewer(kVirtual);
    fixture.clearEvents();
    test::LogCapture log;

    // As the sharing controller hands a new list over; the computer's own list (the provider's) says the same.
    fixture.displays = c.after;
    fixture.onServer([&] {
      fixture.server->setOfferedDisplays(c.after);
      fixture.server->recheckWatchers();
    });
    for (auto* viewer : watchers.all()) {
      EXPECT_EQ(viewer->types(), (std::vector<std::string>{"displays", "error"}));
      EXPECT_EQ(viewer->last<ServerMessage::Error>()->reason, "display unavailable");
      EXPECT_FALSE(fixture.client(*viewer)->summary.watching);
      EXPECT_FALSE(viewer->closed());
    }
    EXPECT_EQ(elsewhere->types(), std::vector<std::string>{"displays"});
    EXPECT_EQ(fixture.client(*elsewhere)->summary.watching, kScreen);
    EXPECT_TRUE(player->closed());
    EXPECT_EQ(webRTC->closedPeers(), std::vector<Uuid>{browser->id()});
    auto events = fixture.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "ended"), 3);
    EXPECT_EQ(std::count(events.begin(), events.end(), watchersOf(kVirtual)), 4);
    EXPECT_EQ(events.back(), "change");
    EXPECT_TRUE(log.contains("<private> no longer watches " + kVirtual.string() + ", which is no longer available"));

    // Watching it again is refused.
    app->clear();
    ASSERT_TRUE(fixture.watch(*app, kVirtual));
    EXPECT_EQ(app->types(), (std::vector<std::string>{"error", "pong"}));
    EXPECT_EQ(app->last<ServerMessage::Error>()->reason, c.refused);
    EXPECT_FALSE(fixture.client(*app)->summary.watching);
  }
}

// A feed whose capture cannot start (the coordinator's, or WebRTC's): its watchers in that feed are told and stop
// watching; the display's watchers in other feeds stay.
TEST(Watching, AFeedThatCannotStartEndsTheWatchesOfThatFeedAlone) {
  ServerFixture fixture;
  fixture.openToAll();
  WatchersOfTheVirtualDisplay watchers(fixture);
  auto& [webRTC, app, jpeg, browser] = watchers;
  auto player = fixture.streamLinkViewer(kVirtual);
  // As the stream coordinator says it, from elsewhere.
  auto cannotStream = [&](StreamFeed feed) {
    auto done = asio::co_spawn(fixture.environment.env().pool.executor(), fixture.server->cannotStream(kVirtual, feed),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  };

  struct Step {
    const char* what;
    std::function<void()> fails;
    RecordingTransport* ended;
  };
  const Step steps[] = {
      {"jpeg", [&] { cannotStream(StreamFeed::jpeg); }, jpeg.get()},
      // As the WebRTC feed says it, on the server's strand.
      {"webrtc", [&] { fixture.onServer([&] { fixture.server->endUnstreamableWatching(kVirtual, "webrtc"); }); },
       browser.get()},
      {"h264", [&] { cannotStream(StreamFeed::h264); }, app.get()},
  };
  auto stillWatching = watchers.all();
  std::set<RecordingTransport*> watching(stillWatching.begin(), stillWatching.end());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    fixture.clearEvents();
    step.fails();
    watching.erase(step.ended);
    EXPECT_EQ(step.ended->types(), std::vector<std::string>{"error"});
    EXPECT_EQ(step.ended->last<ServerMessage::Error>()->reason, "display unavailable");
    EXPECT_FALSE(fixture.client(*step.ended)->summary.watching);
    for (auto* viewer : watching) {
      EXPECT_TRUE(viewer->types().empty());
      EXPECT_EQ(fixture.client(*viewer)->summary.watching, kVirtual);
    }
    EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", watchersOf(kVirtual), "change"}));
    EXPECT_FALSE(player->closed());
  }
  EXPECT_EQ(webRTC->closedPeers(), std::vector<Uuid>{browser->id()});

  // The stream link's own feed.
  cannotStream(StreamFeed::mjpeg);
  EXPECT_TRUE(player->closed());
}

}  // namespace
}  // namespace jx
