// Client sessions and message dispatch.
#include <gtest/gtest.h>

#include "ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ControlState;
using JXProtocol::ServerMessage;
using test::kScreen;
using test::kVirtual;
using test::RecordingWebRTC;
using test::sampleDisplays;
using test::ServerFixture;

// The comparison is exact because the fixture's clock is virtual: it stands still between the
// exchange and the reading of the start time. On a running clock the two would differ by some
// microseconds.
TEST(StreamServer, PingIsAnsweredWithTheServerTime) {
  ServerFixture fixture;
  auto viewer = fixture.connect();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"ping","sent":17})"));
  const std::uint64_t start = fixture.environment.clock().wallMicros();
  EXPECT_EQ(viewer->last<ServerMessage::Pong>(), (ServerMessage::Pong{17, start}));

  fixture.environment.clock().advance(1500ms);
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"ping"})"));
  // The pong's time is in microseconds, so the 1500 ms advance adds 1'500'000. A ping without a
  // sent value gets a pong without one.
  EXPECT_EQ(viewer->last<ServerMessage::Pong>(), (ServerMessage::Pong{std::nullopt, start + 1'500'000}));
  // This looks at the raw text because the field must be absent from it altogether, which the
  // decoded nullopt above does not show by itself.
  EXPECT_EQ(viewer->texts().back().find("sent"), std::string::npos);
}

TEST(StreamServer, UnreadableMessagesAreAnsweredAndChangeNothing) {
  ServerFixture fixture;
  auto viewer = fixture.connect();
  // The entries fail at different depths: text that is not JSON, JSON that is not an object, a
  // missing or unknown type, then known types with a missing or ill-typed field. The move has x
  // but no y, the sequence number is negative, codecs is a string instead of a list, and the code
  // is a number instead of a string. The last is a valid ping spoilt only by what follows it.
  const char* garbage[] = {
      "not json",
      "",
      "[1,2]",
      "{}",
      R"({"type":"nope"})",
      R"({"type":"watch"})",
      R"({"type":"watch","display":"not a uuid"})",
      R"({"type":"ack","seq":-1})",
      R"({"type":"input","event":"move","x":0.5})",
      R"({"type":"hello","codecs":"h264"})",
      R"({"type":"pair","pin":123456})",
      "{\"type\":\"ping\"} trailing",
  };
  for (const char* text : garbage) {
    SCOPED_TRACE(text);
    // Emptied for each text, so that the count of 1 below means exactly one answer to this text
    // and not a leftover from the one before.
    viewer->clear();
    ASSERT_TRUE(fixture.exchange(*viewer, text));
    EXPECT_EQ(viewer->last<ServerMessage::Error>(), ServerMessage::Error{"unrecognized message"});
    EXPECT_EQ(viewer->count(), 1u);
  }
  EXPECT_FALSE(viewer->closed());
  auto record = fixture.client(*viewer);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->authenticated);
  // The table includes a pair message with a numeric code. As it is turned down as unreadable, it
  // must not use up one of the viewer's attempts.
  EXPECT_EQ(record->pinAttempts, 0);
  EXPECT_TRUE(fixture.settle(*viewer));
}

TEST(StreamServer, MessagesOfOneViewerAreHandledInOrderWhileAHandlerWaits) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  fixture.displays = sampleDisplays();
  // The display list takes 1 s of virtual time, so the hello's handler stays suspended until the
  // test itself advances the clock. That makes the waiting phase as long as the test needs.
  fixture.providerDelay = 1s;
  auto waiting = fixture.connect("192.0.2.10:50000");
  auto other = fixture.connect("192.0.2.11:50000");

  waiting->receive(R"({"type":"hello","kind":"ios","name":"iPad","codecs":["h264"]})");
  waiting->receive(R"({"type":"ping","sent":1})");
  waiting->receive(R"({"type":"ping","sent":2})");
  // This must come before the checks below: once the provider has been called, the hello is known
  // to be in progress. Otherwise a count of 0 could just mean that nothing had been started yet.
  ASSERT_TRUE(fixture.waitFor([&] { return fixture.providerCalls == 1; }));
  // The other viewer is served while the first one's hello waits for the display list.
  ASSERT_TRUE(fixture.exchange(*other, R"({"type":"ping","sent":3})"));
  EXPECT_TRUE(fixture.settle(*other));
  // The two pings are queued behind the hello. A server that handled them out of turn would
  // already have sent a pong here.
  EXPECT_EQ(waiting->count(), 0u);

  fixture.environment.clock().advance(1s);
  // Four messages are due: the hello yields welcome and settings, and each of the two pings a
  // pong.
  ASSERT_TRUE(fixture.waitForCount(*waiting, 4));
  EXPECT_EQ(waiting->types(), (std::vector<std::string>{"welcome", "settings", "pong", "pong"}));
  auto messages = waiting->messages();
  EXPECT_EQ(messages[2].as<ServerMessage::Pong>()->sent, 1u);
  EXPECT_EQ(messages[3].as<ServerMessage::Pong>()->sent, 2u);
  EXPECT_EQ(messages[0].as<ServerMessage::Welcome>()->displays, sampleDisplays());
}

TEST(StreamServer, ConnectionsAreTakenOnlyWhileRunning) {
  ServerFixture fixture;
  test::LogCapture log;
  // Moves the wall time away from the clock's start, so the connectedAt check below would catch a
  // record that carried the starting time.
  fixture.environment.clock().advance(5s);
  auto viewer = fixture.connect("192.0.2.10:50000", true);
  EXPECT_TRUE(viewer->started());
  auto record = fixture.client(*viewer);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->summary.id, viewer->id());
  EXPECT_EQ(record->summary.address, "192.0.2.10:50000");
  EXPECT_TRUE(record->summary.encrypted);
  EXPECT_EQ(record->summary.connectedAt, fixture.environment.clock().wallNow());
  EXPECT_EQ(record->summary.kind, ClientKind::unknown);
  EXPECT_TRUE(record->summary.name.empty());
  EXPECT_FALSE(record->summary.paired);
  // These are the values a connection has before any hello: two frames in flight, a 2 s limit on
  // acknowledgements, and the need for a key frame, since a new viewer has no earlier picture to
  // decode from.
  EXPECT_EQ(record->maxInFlight, 2);
  EXPECT_EQ(record->ackTimeout, std::optional<Clock::Duration>(2s));
  EXPECT_TRUE(record->needsKeyframe);
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"change"}));
  EXPECT_TRUE(log.contains("encrypted connection from 192.0.2.10:50000"));

  // The check that follows does not wait, so stop must have closed the existing viewers by the
  // time it returns.
  fixture.onServer([&] { fixture.server->stop(); });
  EXPECT_TRUE(viewer->closed());
  // After the stop a new connection is closed without ever being started, and it leaves no record
  // behind.
  auto late = fixture.connect("192.0.2.12:50000");
  EXPECT_TRUE(late->closed());
  EXPECT_FALSE(late->started());
  EXPECT_FALSE(fixture.client(*late));
  EXPECT_TRUE(fixture.onServer([&] { return fixture.server->clients().empty(); }));
}

TEST(StreamServer, ClosingForgetsTheViewerInOrder) {
  ServerFixture fixture;
  auto webRTC = std::make_shared<RecordingWebRTC>();
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->setWebRTC(webRTC);
  });
  fixture.displays = sampleDisplays();
  auto browser = fixture.connect();
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["webrtc"]})"));
  ASSERT_TRUE(fixture.watch(*browser, kVirtual));
  // The two viewers watch different displays, so each watchers event below shows whose departure
  // caused it.
  auto player = fixture.streamLinkViewer(kScreen);
  fixture.clearEvents();
  test::LogCapture log;

  browser->peerCloses();
  // The close is handled asynchronously. The record's disappearance is the sign that the events
  // can be compared.
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*browser); }));
  // The order matters here: the viewer's input ends first, then the display's watchers are
  // reported, and the general change comes last.
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", "watchers " + kVirtual.string(), "change"}));
  EXPECT_EQ(fixture.inputs(), std::vector<InputDelivery>{InputDelivery::ended(browser->id())});
  EXPECT_EQ(webRTC->closedPeers(), std::vector<Uuid>{browser->id()});
  EXPECT_TRUE(log.contains("connection " + browser->id().string() + " from " + browser->remoteAddress() + " closed"));

  fixture.clearEvents();
  player->peerCloses();
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*player); }));
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"watchers " + kScreen.string(), "change"}))
      << "no input ending for a media player";
}

TEST(StreamServer, AViewerPastItsQueueIsClosed) {
  struct Case {
    const char* what;
    std::size_t size;  // bytes of each queued message
    std::size_t fits;  // messages that may wait
  };
  // A decoded message is counted at twice its text's size and its own: 8 MiB hold three of 1 MiB.
  for (Case c : {Case{"messages", 30, 256}, Case{"bytes", 1 << 20, 3}}) {
    SCOPED_TRACE(c.what);
    ServerFixture fixture;
    fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
    fixture.providerDelay = 1s;
    auto viewer = fixture.connect();
    auto neighbour = fixture.connect("192.0.2.11:50000");
    test::LogCapture log;
    viewer->receive(R"({"type":"hello","kind":"ios","codecs":["h264"]})");
    // From here on the hello is being handled and held up by the provider's delay, so every
    // message sent next has to wait in the queue.
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.providerCalls == 1; }));

    // The padding brings the text to exactly the wanted size, the 2 standing for the closing quote
    // and brace. For 30 bytes the opening part takes 22, which leaves 6 letters of padding.
    std::string message = R"({"type":"ping","pad":")";
    message += std::string(c.size - message.size() - 2, 'x') + "\"}";
    ASSERT_EQ(message.size(), c.size);
    for (std::size_t i = 0; i < c.fits; ++i) viewer->receive(message);
    EXPECT_FALSE(viewer->closed());
    // One message too many. In the bytes case three messages count a little over 6 MiB, and the
    // fourth brings the sum to 8 MiB plus the messages' own sizes, just past the limit. In the
    // other case it is the 257th message, whose bytes hardly matter.
    viewer->receive(message);
    EXPECT_TRUE(viewer->closed());
    EXPECT_TRUE(log.contains("it sent more messages than are handled"));

    // Lets the suspended hello go on after the viewer was closed. The count of 0 below shows that
    // neither its welcome nor a pong for the queued pings goes out any more.
    fixture.environment.clock().advance(1s);
    ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));
    EXPECT_EQ(viewer->count(), 0u);
    EXPECT_TRUE(fixture.settle(*neighbour)) << "other viewers are served as before";
  }
}

TEST(StreamServer, ReportsAreLoggedEscapedWithTheNamePrivate) {
  ServerFixture fixture;
  auto viewer = fixture.connect("192.0.2.10:50000");
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"ios","name":"Anna's iPad","codecs":["h264"]})"));
  // Capturing starts after the hello, so the lines searched below come from the report and not
  // from the viewer's arrival.
  test::LogCapture log;
  // An escape character and a line break, either of which could disturb a terminal or fake a
  // separate log line. The text is 21 characters long.
  std::string text = "\x1b[31mred\nforged line ";
  std::string long_text = text + std::string(900, 'a') + "TAIL";
  json::Json report = {{"type", "report"}, {"text", long_text}};
  viewer->receive(report.dump());
  ASSERT_TRUE(fixture.settle(*viewer));

  std::string expected = "<private> at 192.0.2.10:50000 reports: \\x1b[31mred\\nforged line ";
  auto lines = log.lines();
  auto line = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(expected) != std::string::npos; });
  ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(line->find("Anna"), std::string::npos);
  EXPECT_EQ(line->find("TAIL"), std::string::npos);
  // Of the 900 characters kept, 21 are the opening text, so 879 letters must follow and 880 must
  // not. The limit counts characters before escaping: escaping makes the opening 4 characters
  // longer, and a later cut would leave only 875 letters.
  EXPECT_NE(line->find(std::string(900 - text.size(), 'a')), std::string::npos) << "the first 900 characters";
  EXPECT_EQ(line->find(std::string(901 - text.size(), 'a')), std::string::npos);
}

TEST(StreamServer, RequestsBeforeTheWelcomeAreIgnored) {
  ServerFixture fixture;
  auto webRTC = std::make_shared<RecordingWebRTC>();
  fixture.onServer([&] {
    fixture.server->setWebRTC(webRTC);
    fixture.server->setControlState(ControlState::allowed);
  });
  bool settingsReported = false;
  fixture.onServer([&] {
    fixture.server->setReceiverSettingsHandler([&](const JXProtocol::ReceiverSettings&) { settingsReported = true; });
  });
  auto viewer = fixture.connect();
  // Pairing is required and this hello brings neither token nor code: it stays unwelcomed.
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"ios","codecs":["h264","webrtc"]})"));
  EXPECT_EQ(viewer->types(), std::vector<std::string>{"pair"});
  // Writes the watched display and the token straight into the record. With control allowed and
  // WebRTC set above, the missing welcome is what remains to hold the requests back.
  fixture.change(*viewer, [](StreamServer::Client& client) {
    client.summary.watching = kVirtual;
    client.holdsToken = true;
  });
  fixture.clearEvents();
  viewer->clear();
  for (const char* text :
       {R"({"type":"settings","lowestLatency":false})", R"({"type":"input","event":"move","x":0.5,"y":0.5})",
        R"({"type":"localPointer","on":true})", R"({"type":"streamLink"})", R"({"type":"answer","sdp":"v=0"})",
        R"({"type":"candidate","candidate":"candidate:1"})"})
    viewer->receive(text);
  // Settling sends a ping and waits for its pong. As one viewer's messages are handled in order,
  // the pong proves that all six requests were dealt with, and it is the single message expected
  // below.
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(viewer->types(), std::vector<std::string>{"pong"});
  EXPECT_TRUE(fixture.events().empty());
  EXPECT_FALSE(settingsReported);
  EXPECT_TRUE(webRTC->received().empty());
  EXPECT_FALSE(fixture.client(*viewer)->localPointer);
}

TEST(StreamServer, InputReachesRemoteControlOnlyFromAPairedWatcherWhileControlIsAllowed) {
  struct Case {
    bool paired;
    bool watching;
    ControlState control;
    bool mjpeg;
    bool delivered;
  };
  // The first row meets every condition and is the one delivered. Each other row changes exactly
  // one value from it, so a failure points at the condition that was not respected. Keep this when
  // adding rows.
  const Case cases[] = {
      {true, true, ControlState::allowed, false, true},          {false, true, ControlState::allowed, false, false},
      {true, false, ControlState::allowed, false, false},        {true, true, ControlState::off, false, false},
      {true, true, ControlState::needsPermission, false, false}, {true, true, ControlState::allowed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "paired " << c.paired << ", watching " << c.watching << ", control "
                                      << rawValue(c.control) << ", mjpeg " << c.mjpeg);
    ServerFixture fixture;
    fixture.onServer([&] {
      fixture.server->setRequiresPairing(false);
      fixture.server->setControlState(c.control);
    });
    auto viewer = fixture.connect();
    // The 2 is the number of messages to wait for: an app viewer's hello is answered with welcome
    // and settings.
    ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"mac","codecs":["hevc"]})", 2));
    // Without required pairing the viewer is welcomed although it holds no token, so the paired
    // and unpaired rows can differ in the token alone.
    fixture.change(*viewer, [&](StreamServer::Client& client) {
      client.holdsToken = c.paired;
      client.mjpeg = c.mjpeg;
      if (c.watching) client.summary.watching = kScreen;
    });
    fixture.clearEvents();
    viewer->receive(R"({"type":"input","event":"key","code":36,"down":true})");
    ASSERT_TRUE(fixture.settle(*viewer));
    if (c.delivered) {
      auto inputs = fixture.inputs();
      ASSERT_EQ(inputs.size(), 1u);
      const auto& event = std::get<InputDelivery::Event>(inputs[0].value);
      EXPECT_EQ(event.client, viewer->id());
      // The input message names no display. The server fills in the one the viewer is watching.
      EXPECT_EQ(event.display, kScreen);
      EXPECT_EQ(event.event, JXProtocol::InputEvent(JXProtocol::InputEvent::Key{36, true}));
    } else {
      EXPECT_TRUE(fixture.inputs().empty());
    }
  }
}

TEST(StreamServer, AnAckReleasesFramesUpToItsNumber) {
  ServerFixture fixture;
  auto viewer = fixture.connect();
  auto at = fixture.environment.clock().now();
  // The numbers have gaps, as when a viewer is not sent every frame. An ack of 2 lies below them
  // all and releases nothing, while 5 releases both 3 and 5.
  fixture.change(*viewer, [&](StreamServer::Client& client) { client.inFlight = {{3, at}, {5, at}, {7, at}}; });
  auto remaining = [&] {
    std::vector<std::uint64_t> seqs;
    auto record = fixture.client(*viewer);
    for (const auto& frame : record->inFlight) seqs.push_back(frame.seq);
    return seqs;
  };
  viewer->receive(R"({"type":"ack","seq":2})");
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(remaining(), (std::vector<std::uint64_t>{3, 5, 7}));
  viewer->receive(R"({"type":"ack","seq":5})");
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(remaining(), (std::vector<std::uint64_t>{7}));
  // The largest 64-bit number is a valid ack and releases whatever is left. Arithmetic such as
  // adding one to it would wrap to 0 and release nothing. The ack of 1 after it finds an empty
  // list and must do no harm.
  viewer->receive(R"({"type":"ack","seq":18446744073709551615})");
  viewer->receive(R"({"type":"ack","seq":1})");
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_TRUE(remaining().empty());
  // The three pongs belong to the three settle calls.
  EXPECT_EQ(viewer->types(), (std::vector<std::string>{"pong", "pong", "pong"})) << "acks are not answered";
}

TEST(StreamServer, SettingsOfAnAppViewerApplyToEveryAppViewer) {
  ServerFixture fixture;
  std::vector<bool> reported;
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->setReceiverSettingsHandler(
        [&](const JXProtocol::ReceiverSettings& settings) { reported.push_back(settings.lowestLatency); });
  });
  auto app = fixture.connect("192.0.2.10:50000");
  auto otherApp = fixture.connect("192.0.2.11:50000");
  auto browser = fixture.connect("192.0.2.12:50000");
  // App viewers are waited on for two messages, the browser for one: settings are an app viewer's
  // matter.
  ASSERT_TRUE(fixture.exchange(*app, R"({"type":"hello","kind":"ios","name":"Phone","codecs":["h264"]})", 2));
  ASSERT_TRUE(fixture.exchange(*otherApp, R"({"type":"hello","kind":"mac","codecs":["hevc"]})", 2));
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["jpeg"]})", 1));
  for (auto* viewer : {app.get(), otherApp.get(), browser.get()}) viewer->clear();
  test::LogCapture log;

  // A browser may not change the app viewers' settings: its message reaches neither the handler
  // nor the log.
  browser->receive(R"({"type":"settings","lowestLatency":false})");
  ASSERT_TRUE(fixture.settle(*browser));
  EXPECT_TRUE(reported.empty());
  EXPECT_FALSE(log.contains("lowest latency"));

  app->receive(R"({"type":"settings","lowestLatency":false})");
  // The repeated value separates two rules: the handler is called for every message, even an
  // unchanged one, whereas the other app viewer hears only of the change.
  app->receive(R"({"type":"settings","lowestLatency":false})");
  ASSERT_TRUE(fixture.settle(*app));
  EXPECT_EQ(reported, (std::vector<bool>{false, false}));
  EXPECT_TRUE(log.contains("<private> turned lowest latency off for the Receiver app"));
  EXPECT_EQ(otherApp->types(), std::vector<std::string>{"settings"}) << "told once, when the value changed";
  EXPECT_EQ(otherApp->last<ServerMessage::Settings>()->settings.lowestLatency, false);
  // A pong may be there from settling the browser above. A settings message would fail this check.
  EXPECT_TRUE(browser->types().empty() || browser->types() == std::vector<std::string>{"pong"});
}

TEST(StreamServer, PointerShapesGoToPairedWatchersThatDrawThePointer) {
  ServerFixture fixture;
  // Keeps every call in order, so the comparisons below also catch a call too many.
  std::vector<std::set<Uuid>> hidden;
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->setControlState(ControlState::allowed);
    fixture.server->setPointerMode(JXProtocol::PointerMode::local);
    fixture.server->setPointerShape({{1, 2, 3}, 16, 16, 1, 2});
    fixture.server->setCursorHiddenHandler([&](const std::set<Uuid>& displays) { hidden.push_back(displays); });
  });
  fixture.displays = sampleDisplays();
  auto viewer = fixture.connect();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2));
  // The welcome did not depend on pairing, so the viewer pairs here by code. The code is a string,
  // which keeps its leading zero.
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"pair","pin":"012345"})", 2));
  ASSERT_TRUE(fixture.watch(*viewer, kScreen));
  viewer->clear();

  viewer->receive(R"({"type":"localPointer","on":true})");
  viewer->receive(R"({"type":"localPointer","on":true})");
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(viewer->types(), (std::vector<std::string>{"pointerShape", "pong"})) << "the same value again is ignored";
  EXPECT_EQ(hidden, (std::vector<std::set<Uuid>>{{kScreen}}));
  EXPECT_TRUE(fixture.client(*viewer)->hasPointerShape);

  fixture.onServer([&] { fixture.server->setControlState(ControlState::off); });
  // Turning control off calls the handler again with an empty set, so the cursor is no longer
  // hidden on any display. The record's pointer shape flag is dropped as well.
  EXPECT_EQ(hidden, (std::vector<std::set<Uuid>>{{kScreen}, {}}));
  EXPECT_FALSE(fixture.client(*viewer)->hasPointerShape);
}

TEST(StreamServer, WebRTCSignalsPassOnlyFromWelcomedWebRTCViewers) {
  ServerFixture fixture;
  auto webRTC = std::make_shared<RecordingWebRTC>();
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  auto browser = fixture.connect("192.0.2.10:50000");
  auto jpeg = fixture.connect("192.0.2.11:50000");
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})"));
  ASSERT_TRUE(fixture.exchange(*jpeg, R"({"type":"hello","kind":"browser","codecs":["jpeg"]})"));
  EXPECT_TRUE(browser->last<ServerMessage::Welcome>()->features.empty()) << "WebRTC streaming is off";

  const char* candidate =
      R"({"type":"candidate","candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host","sdpMLineIndex":0})";
  browser->receive(R"({"type":"answer","sdp":"v=0 off"})");
  // Settling before WebRTC is set makes sure that the first answer was handled while streaming was
  // off. Without it the answer could still be queued and be passed on after all.
  ASSERT_TRUE(fixture.settle(*browser));
  fixture.onServer([&] { fixture.server->setWebRTC(webRTC); });
  browser->receive(R"({"type":"answer","sdp":"v=0"})");
  browser->receive(candidate);
  jpeg->receive(R"({"type":"answer","sdp":"v=0 jpeg"})");
  ASSERT_TRUE(fixture.settle(*browser));
  // Order holds only within one viewer's messages, so each viewer has to be settled on its own
  // before the signals are counted.
  ASSERT_TRUE(fixture.settle(*jpeg));

  auto received = webRTC->received();
  // Just the browser's second answer and its candidate. The differing sdp texts would show whether
  // the early answer or that of the JPEG viewer had slipped through.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::make_pair(WebRTCSignal{WebRTCSignal::Answer{"v=0"}}, browser->id()));
  // The message gives a line index but no other identification, so the middle value is empty. The
  // index 0 must arrive as 0 and not be taken for a missing one.
  EXPECT_EQ(received[1].first,
            (WebRTCSignal{WebRTCSignal::Candidate{{"candidate:1 1 udp 1 192.0.2.1 9 typ host", std::nullopt, 0}}}));
}

}  // namespace
}  // namespace jx
