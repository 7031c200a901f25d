// The handshake: hello, admission and the welcome.
#include <gtest/gtest.h>

#include "ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ControlState;
using JXProtocol::ServerMessage;
using test::kVirtual;
using test::RecordingWebRTC;
using test::sampleDisplays;
using test::ServerFixture;

// The tests here build a fresh ServerFixture, connect fake viewers, send hello messages as raw
// JSON and compare what comes out on several sides: the messages the viewer received, the client
// record the server keeps, the stored pairings and the fixture's event list. exchange() sends a
// hello and waits for its answers, while settle() adds a ping round trip, so a message that should
// not have been sent would show up before its pong. These two tokens stand for a full pairing and
// a watch-only stream link; seededDevices() stores both.
const std::string kPairedToken = "paired-token";
const std::string kLinkToken = "link-token";

// Holds hashes of the tokens, since the store never sees them in plain form here. The last field
// is watchOnly: false for the paired phone, true for the stream link. The fixed time makes every
// call return equal entries, so a test can call it again to get the starting count of two.
std::vector<PairedDevice> seededDevices() {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  return {{PairedDeviceStore::tokenHash(kPairedToken), "Anna's iPhone", ClientKind::ios, at, false},
          {PairedDeviceStore::tokenHash(kLinkToken), "Stream link for Built-in", ClientKind::browser, at, true}};
}

// Sends one hello per row to a new server and derives most expectations from the row: welcomed
// from the first message type, issued from the row's name, and locking and control from
// holdsToken.
TEST(Handshake, AdmissionTable) {
  struct Case {
    // More than a trace label: a name containing "right code" marks a row in which a new token
    // must be issued, so renaming a row can change what is checked.
    const char* name;
    bool requiresPairing;
    // A JSON fragment without a leading comma or closing brace; both are added when the hello is
    // put together.
    std::string extra;  // keys added to the hello
    std::vector<std::string> types;
    // Whether the viewer ends up with a full pairing. The stream-link row is welcomed with this
    // false, and so is a viewer let in only because pairing is off.
    bool holdsToken = false;
  };
  // The code is compared as text: "12345" and " 012345" both fail against "012345". An empty code
  // counts as a wrong one and gets an error, whereas a hello with no code at all gets the pairing
  // prompt. With pairing off, even a wrong code is ignored.
  const Case cases[] = {
      {"paired token", true, R"("token":"paired-token")", {"welcome"}, true},
      {"stream-link token", true, R"("token":"link-token")", {"welcome"}, false},
      {"right code", true, R"("pin":"012345")", {"welcome"}, true},
      {"unknown token and the right code", true, R"("token":"nobody","pin":"012345")", {"welcome"}, true},
      {"wrong code", true, R"("pin":"999999")", {"error"}},
      {"code without its leading zero", true, R"("pin":"12345")", {"error"}},
      {"code with a space", true, R"("pin":" 012345")", {"error"}},
      {"empty code", true, R"("pin":"")", {"error"}},
      {"nothing while pairing is required", true, "", {"pair"}},
      {"unknown token while pairing is required", true, R"("token":"nobody")", {"pair"}},
      {"pairing off", false, "", {"welcome"}},
      {"pairing off, wrong code", false, R"("pin":"999999")", {"welcome"}},
      {"paired token, pairing off", false, R"("token":"paired-token")", {"welcome"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fixture({}, seededDevices());
    fixture.displays = sampleDisplays();
    fixture.onServer([&] {
      fixture.server->setRequiresPairing(c.requiresPairing);
      // With control allowed for the server as a whole, needsPairing in a welcome can come only
      // from the viewer's own lack of a full pairing.
      fixture.server->setControlState(ControlState::allowed);
    });
    auto viewer = fixture.connect();
    std::string hello = R"({"type":"hello","kind":"browser","name":"Laptop","codecs":["jpeg"])";
    // The base hello has no closing brace yet. An extra of "pin":"999999" makes it end in
    // ["jpeg"],"pin":"999999"}, and an empty extra adds just the brace.
    hello += c.extra.empty() ? "}" : "," + c.extra + "}";
    ASSERT_TRUE(fixture.exchange(*viewer, hello));
    ASSERT_TRUE(fixture.settle(*viewer));
    auto types = viewer->types();
    types.pop_back();  // the settling pong
    EXPECT_EQ(types, c.types);
    auto record = fixture.client(*viewer);
    ASSERT_TRUE(record);
    bool welcomed = c.types.front() == "welcome";
    EXPECT_EQ(record->authenticated, welcomed);
    // The summary's paired flag follows admission, not the token: the "pairing off" row expects
    // true here and false for holdsToken.
    EXPECT_EQ(record->summary.paired, welcomed);
    EXPECT_EQ(record->holdsToken, c.holdsToken);
    EXPECT_EQ(record->summary.name, "Laptop");

    auto paired = fixture.onServer([&] { return fixture.server->paired(); });
    auto welcome = viewer->last<ServerMessage::Welcome>();
    // Matches "right code" and "unknown token and the right code", but not "wrong code". Viewers
    // that present a known token are not given another.
    bool issued = std::string(c.name).find("right code") != std::string::npos;
    // Two devices are seeded, so a row that issues a token expects three and the others still two.
    EXPECT_EQ(paired.size(), seededDevices().size() + (issued ? 1 : 0));
    if (welcomed) {
      ASSERT_TRUE(welcome);
      EXPECT_EQ(welcome->session, viewer->id());
      EXPECT_EQ(welcome->token.has_value(), issued);
      EXPECT_EQ(welcome->control, c.holdsToken ? ControlState::allowed : ControlState::needsPairing);
      EXPECT_EQ(welcome->pointer, JXProtocol::PointerMode::both);
      EXPECT_EQ(welcome->maxInFlight, 2);
      EXPECT_EQ(welcome->version, 1);
      // The stream-link row gives true && !false, so the second display is locked. With pairing
      // off or a full pairing it is open, and the first display is open in every welcomed row.
      EXPECT_EQ(welcome->displays[1].locked, c.requiresPairing && !c.holdsToken);
      EXPECT_FALSE(welcome->displays[0].locked);
      EXPECT_EQ(record->shownDisplays, welcome->displays);
    }
    if (issued) {
      ASSERT_TRUE(welcome && welcome->token);
      EXPECT_EQ(welcome->token->size(), 64u);
      // The plain token travels in the welcome; the record and the stored device are matched to it
      // through its hash.
      EXPECT_EQ(record->tokenHash, PairedDeviceStore::tokenHash(*welcome->token));
      EXPECT_EQ(paired.back().tokenHash, record->tokenHash);
      EXPECT_EQ(paired.back().name, "Laptop");
      EXPECT_EQ(paired.back().kind, ClientKind::browser);
      EXPECT_FALSE(paired.back().watchOnly);
      EXPECT_EQ(fixture.storedDevices(), paired) << "saved";
    } else if (c.holdsToken) {
      // No new token was issued, yet a full pairing is held, so the hello must have carried
      // kPairedToken.
      EXPECT_EQ(record->tokenHash, PairedDeviceStore::tokenHash(kPairedToken));
    } else {
      // This covers the stream link too: its token is known to the store, but the record keeps no
      // hash for it.
      EXPECT_FALSE(record->tokenHash);
    }
    if (c.types.front() == "error") {
      EXPECT_EQ(viewer->last<ServerMessage::Error>(), ServerMessage::Error{"wrong pairing code"});
      // One hello with a wrong code costs one attempt, and the empty code is counted as well.
      EXPECT_EQ(record->pinAttempts, 1);
    }
  }
}

// Varies the viewer's kind, its codec list and the server's abilities, then checks the welcome
// against the client record. An app viewer's list is reduced to one chosen feed, while a browser
// keeps its whole list.
TEST(Handshake, TheWelcomeFollowsTheViewer) {
  struct Case {
    const char* hello;
    // Decides whether an offered "hevc" can be chosen: for the list hevc, h264 the feed is hevc
    // when this is true and h264 when it is false. If h264 comes first it wins even with the
    // hardware present, because the viewer's order counts.
    bool hardwareHEVC;
    bool webRTC;
    std::vector<std::string> codecs;
    // The feed chosen for an app viewer, which then has a window of 4 and is sent the settings.
    std::optional<std::string> codec;
    // A missing or empty name falls back to the kind, as in "ios" or "browser", and a hello
    // without a kind is called "unknown".
    std::string name;
    // "webrtc" is announced only in the row where the browser offers it and the server has been
    // given a WebRTC object.
    std::vector<std::string> features;
    // Empty in every row although a port is set below, even for viewers that ask for files: with
    // pairing off, none of them is paired.
    std::optional<std::uint16_t> filesPort;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"type":"hello","kind":"ios","name":"Phone","codecs":["hevc","h264"]})", true, false, {"hevc"}, "hevc", "Phone", {}, {}},
      {R"({"type":"hello","kind":"ios","codecs":["h264","hevc"]})", true, false, {"h264"}, "h264", "ios", {}, {}},
      {R"({"type":"hello","kind":"ios","codecs":["hevc","h264"]})", false, false, {"h264"}, "h264", "ios", {}, {}},
      {R"({"type":"hello","kind":"browser","name":"","codecs":["jpeg"]})", true, false, {"jpeg"}, {}, "browser", {}, {}},
      {R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})", false, false, {"webrtc", "jpeg"}, {}, "browser", {}, {}},
      {R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})", false, true, {"webrtc", "jpeg"}, {}, "browser", {"webrtc"}, {}},
      {R"({"type":"hello","kind":"mac","name":"Studio","codecs":["h264"],"features":["files"]})", false, false, {"h264"}, "h264", "Studio", {}, {}},
      {R"({"type":"hello","kind":"ios","codecs":["h264"],"features":["files"]})", false, false, {"h264"}, "h264", "ios", {}, {}},
      {R"({"type":"hello"})", false, false, {}, {}, "unknown", {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    StreamServer::Configuration configuration;
    configuration.hardwareHEVC = c.hardwareHEVC;
    ServerFixture fixture(configuration);
    fixture.onServer([&] {
      fixture.server->setRequiresPairing(false);
      fixture.server->setFilesPort(8381);
      if (c.webRTC) fixture.server->setWebRTC(std::make_shared<RecordingWebRTC>());
    });
    auto viewer = fixture.connect();
    const int maxInFlight = c.codec ? 4 : 2;
    const auto expectedTypes =
        c.codec ? std::vector<std::string>{"welcome", "settings"} : std::vector<std::string>{"welcome"};
    // An app viewer is answered with two messages, so the expected count is passed on to wait for
    // the settings as well as the welcome.
    ASSERT_TRUE(fixture.exchange(*viewer, c.hello, expectedTypes.size()));
    ASSERT_TRUE(fixture.settle(*viewer));
    auto types = viewer->types();
    types.pop_back();
    EXPECT_EQ(types, expectedTypes);
    auto welcome = viewer->last<ServerMessage::Welcome>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->maxInFlight, maxInFlight);
    EXPECT_EQ(welcome->features, c.features);
    EXPECT_EQ(welcome->filesPort, c.filesPort);
    auto record = fixture.client(*viewer);
    EXPECT_EQ(record->codecs, c.codecs);
    EXPECT_EQ(record->summary.codec, c.codec);
    EXPECT_EQ(record->maxInFlight, maxInFlight);
    EXPECT_EQ(record->summary.name, c.name);
    // Follows the viewer's list and not the server's ability: a browser offering "webrtc" to a
    // server without it still expects true here, with no features announced.
    EXPECT_EQ(record->summary.usesWebRTC, std::find(c.codecs.begin(), c.codecs.end(), "webrtc") != c.codecs.end());
    if (c.codec) {
      EXPECT_EQ(viewer->last<ServerMessage::Settings>()->settings.lowestLatency, true);
    }
  }
}

// The file link lets in only a paired Mac that is connected over TLS: the port is told to such viewers only.
TEST(Handshake, TheFilesPortGoesOnlyToViewersWhoseFileLinkWouldBeLetIn) {
  struct Case {
    const char* name;
    bool encrypted;
    bool requiresPairing;
    // Points into the strings mac and paired below, which therefore have to outlive the table.
    const char* hello;
    std::optional<std::uint16_t> filesPort;
  };
  const std::string mac = R"({"type":"hello","kind":"mac","name":"Studio","codecs":["h264"],"features":["files"]})";
  // Drops the closing brace of the plain hello and appends the code and a new brace, so the two
  // hellos differ only in the pin.
  const std::string paired = mac.substr(0, mac.size() - 1) + R"(,"pin":"012345"})";
  // clang-format off
  const Case cases[] = {
      {"paired over TLS", true, true, paired.c_str(), 8381},
      {"paired on plain ws", false, true, paired.c_str(), {}},
      {"over TLS without a pairing (pairing off)", true, false, mac.c_str(), {}},
      {"over TLS, not asking for files", true, true,
       R"({"type":"hello","kind":"mac","codecs":["h264"],"pin":"012345"})", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fixture;
    fixture.onServer([&] {
      fixture.server->setRequiresPairing(c.requiresPairing);
      fixture.server->setFilesPort(8381);
    });
    auto viewer = fixture.connect("192.0.2.10:50000", c.encrypted);
    // Two answers are awaited, as these are app viewers that get settings after the welcome.
    ASSERT_TRUE(fixture.exchange(*viewer, c.hello, 2));
    auto welcome = viewer->last<ServerMessage::Welcome>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->filesPort, c.filesPort);
  }
}

// With browser encryption on, a browser on a plain connection is told to reload instead of being
// welcomed. An app on a plain connection is unaffected.
TEST(Handshake, BrowsersOffTheEncryptedPortsAreSentToReload) {
  ServerFixture fixture;
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->setBrowserEncryption(true);
  });
  auto plain = fixture.connect("192.0.2.10:50000", false);
  auto encrypted = fixture.connect("192.0.2.11:50000", true);
  auto app = fixture.connect("192.0.2.12:50000", false);
  const std::string browserHello =
      R"({"type":"hello","kind":"browser","name":"Firefox","device":"d-1","codecs":["jpeg"]})";
  ASSERT_TRUE(fixture.exchange(*plain, browserHello));
  ASSERT_TRUE(fixture.exchange(*encrypted, browserHello));
  ASSERT_TRUE(fixture.exchange(*app, R"({"type":"hello","kind":"ios","codecs":["h264"]})", 2));
  EXPECT_EQ(plain->types(), std::vector<std::string>{"reload"});
  EXPECT_EQ(encrypted->types(), std::vector<std::string>{"welcome"});
  EXPECT_EQ(app->types(), (std::vector<std::string>{"welcome", "settings"}));
  auto record = fixture.client(*plain);
  EXPECT_FALSE(record->authenticated);
  EXPECT_EQ(record->summary.name, "Firefox") << "recorded before the reload";
  EXPECT_EQ(record->summary.device, "d-1");

  // Turning encryption on later sends the browsers already connected without it away.
  fixture.onServer([&] { fixture.server->setBrowserEncryption(false); });
  // Joins while encryption is off and so is welcomed on a plain connection, which makes it a
  // browser that the later switch has to send away.
  auto later = fixture.connect("192.0.2.13:50000", false);
  ASSERT_TRUE(fixture.exchange(*later, browserHello));
  // Empties the received messages so that the checks below see only what switching encryption on
  // causes.
  plain->clear();
  encrypted->clear();
  app->clear();
  later->clear();
  fixture.onServer([&] { fixture.server->setBrowserEncryption(true); });
  // The pong closes each list: a viewer with nothing but "pong" was demonstrably sent no reload.
  for (auto* viewer : {plain.get(), encrypted.get(), app.get(), later.get()}) ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(later->types(), (std::vector<std::string>{"reload", "pong"}));
  // This browser was never welcomed, but it is still connected without encryption and so is told
  // again.
  EXPECT_EQ(plain->types(), (std::vector<std::string>{"reload", "pong"}));
  EXPECT_EQ(encrypted->types(), std::vector<std::string>{"pong"});
  EXPECT_EQ(app->types(), std::vector<std::string>{"pong"});
}

// The in-flight window belongs to the feeds a viewer receives. A new hello that changes them must
// empty it and ask for a keyframe, and one that leaves them as they were must not disturb it.
TEST(Handshake, ARepeatedHelloOfAWatcherThatChangesItsFeedsStartsItsWindowAfresh) {
  ServerFixture fixture;
  auto webRTC = std::make_shared<RecordingWebRTC>();
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->setWebRTC(webRTC);
  });
  auto browser = fixture.connect();
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})"));
  auto at = fixture.environment.clock().now();
  // Writes a watching state straight into the client record: two unacknowledged frames and no
  // keyframe wanted, so both a reset and its absence are visible. It is applied again before later
  // steps because a reset wipes it.
  auto watch = [&](StreamServer::Client& client) {
    client.summary.watching = kVirtual;
    client.inFlight = {{1, at}, {2, at}};
    client.needsKeyframe = false;
  };
  fixture.change(*browser, watch);
  fixture.clearEvents();

  // The same feeds again: the window stays.
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})"));
  EXPECT_EQ(fixture.client(*browser)->inFlight.size(), 2u);
  EXPECT_EQ(fixture.events(), std::vector<std::string>{"change"}) << "only the welcome's publication";

  fixture.clearEvents();
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["jpeg"]})"));
  auto record = fixture.client(*browser);
  EXPECT_TRUE(record->inFlight.empty());
  EXPECT_TRUE(record->needsKeyframe);
  EXPECT_FALSE(record->summary.usesWebRTC);
  EXPECT_EQ(record->summary.watching, kVirtual);
  // Leaving WebRTC closes this viewer's peer exactly once; the count is checked again after WebRTC
  // returns.
  EXPECT_EQ(webRTC->closedPeers(), std::vector<Uuid>{browser->id()});
  // A change of feeds reports the display's watchers besides the client changes; the unchanged
  // hello above gave a single "change".
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"watchers " + kVirtual.string(), "change", "change"}));

  // WebRTC back on the list: the watchers change, but there is no peer to close.
  fixture.change(*browser, watch);
  fixture.clearEvents();
  ASSERT_TRUE(fixture.exchange(*browser, R"({"type":"hello","kind":"browser","codecs":["webrtc","jpeg"]})"));
  EXPECT_TRUE(fixture.client(*browser)->inFlight.empty());
  EXPECT_EQ(webRTC->closedPeers().size(), 1u);
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"watchers " + kVirtual.string(), "change", "change"}));

  // An app viewer's chosen feed is what counts: another list with the same feed keeps the window.
  auto app = fixture.connect("192.0.2.11:50000");
  ASSERT_TRUE(fixture.exchange(*app, R"({"type":"hello","kind":"ios","codecs":["h264","hevc"]})", 2));
  fixture.change(*app, watch);
  fixture.clearEvents();
  // The first list, h264 then hevc, had already settled on h264, so dropping hevc from the offer
  // changes nothing that is being sent.
  ASSERT_TRUE(fixture.exchange(*app, R"({"type":"hello","kind":"ios","codecs":["h264"]})", 2));
  EXPECT_EQ(fixture.client(*app)->inFlight.size(), 2u);
  EXPECT_EQ(fixture.events(), std::vector<std::string>{"change"});
}

// Holds the handshake at its wait for the display list, removes the viewer, then lets the wait
// finish. The resumed handshake must notice that the client has gone.
TEST(Handshake, AViewerThatLeavesWhileTheListIsAwaitedIsNotWelcomed) {
  ServerFixture fixture({}, seededDevices());
  fixture.providerDelay = 1s;
  auto viewer = fixture.connect();
  test::LogCapture log;
  viewer->receive(R"({"type":"hello","kind":"ios","codecs":["h264"],"pin":"012345"})");
  // Closing before the provider has been called would test an ordinary disconnect instead of one
  // in the middle of the handshake.
  ASSERT_TRUE(fixture.waitFor([&] { return fixture.providerCalls == 1; }));
  viewer->peerCloses();
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));
  fixture.clearEvents();
  // Ends the provider's one-second delay, so the interrupted handshake can run on after its viewer
  // has left.
  fixture.environment.clock().advance(1s);
  auto other = fixture.connect("192.0.2.11:50000");
  fixture.providerDelay.reset();
  // The other viewer's round trip gives the resumed handshake time to act before the log and
  // events are checked.
  ASSERT_TRUE(fixture.settle(*other));
  EXPECT_FALSE(log.contains("paired from"));
  EXPECT_EQ(fixture.events(), std::vector<std::string>{"change"}) << "only the other viewer's arrival";
  // The pairing was made before the wait; it stays stored although its token never left.
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired().size(); }), seededDevices().size() + 1);
}

// A key held down by a viewer that loses control would otherwise stay down, so the change of token
// must end its input.
TEST(Handshake, ASecondHelloThatGivesUpControlReleasesWhatTheViewerHolds) {
  ServerFixture fixture({}, seededDevices());
  fixture.openToAll();
  fixture.onServer([&] { fixture.server->setControlState(JXProtocol::ControlState::allowed); });
  auto hello = [](const std::string& token) {
    return R"({"type":"hello","kind":"ios","codecs":["h264"],"token":")" + token + "\"}";
  };
  auto viewer = fixture.welcomed(hello(kPairedToken), 2);
  ASSERT_TRUE(fixture.watch(*viewer, test::kVirtual));
  viewer->receive(R"({"type":"input","event":"key","code":36,"down":true})");
  // Input has no answer of its own to wait for, so the ping round trip shows that it has been
  // handled.
  ASSERT_TRUE(fixture.settle(*viewer));
  ASSERT_EQ(fixture.inputs().size(), 1u) << "the key went down";

  // Keeping its control (the same pairing again) lets go of nothing.
  fixture.clearEvents();
  ASSERT_TRUE(fixture.exchange(*viewer, hello(kPairedToken), 2));
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_TRUE(fixture.inputs().empty());

  // A stream link's token gives up control: the key held down goes up.
  ASSERT_TRUE(fixture.exchange(*viewer, hello(kLinkToken), 2));
  ASSERT_TRUE(fixture.settle(*viewer));
  // The inputs were cleared before the previous hello and nothing was added since, so this single
  // entry comes from the change of token.
  ASSERT_EQ(fixture.inputs().size(), 1u);
  EXPECT_EQ(fixture.inputs()[0], InputDelivery::ended(viewer->id()));
  EXPECT_FALSE(fixture.client(*viewer)->holdsToken);
  viewer->receive(R"({"type":"input","event":"key","code":36,"down":true})");
  ASSERT_TRUE(fixture.settle(*viewer));
  // Still one: the ended entry from before, with no second key press added.
  EXPECT_EQ(fixture.inputs().size(), 1u) << "and it cannot press keys any more";
}

// A hello can carry far more than a viewer needs, so the name is limited in both characters and
// bytes and the codec list in entries. The viewer must still be welcomed and able to watch.
TEST(Handshake, ANameAndACodecListAreKeptToWhatAViewerNeeds) {
  ServerFixture fixture;
  fixture.openToAll();
  std::string name;
  for (int i = 0; i < 100'000; ++i) name += "e\u0301";  // one character of two code points, 100,000 times
  std::string codecs = R"("jpeg")";
  // Makes a list of 10,001 entries with the one usable codec first; the expected eight are taken
  // from the front, so "jpeg" survives.
  for (int i = 0; i < 10'000; ++i) codecs += R"(,"codec)" + std::to_string(i) + "\"";
  auto viewer = fixture.welcomed(R"({"type":"hello","kind":"browser","name":")" + name + R"(","codecs":[)" + codecs +
                                 "]}");
  auto record = fixture.client(*viewer);
  ASSERT_TRUE(record);
  // Each character is three bytes in UTF-8, so 64 of them take 192 bytes and the character limit
  // applies before the byte limit of 256.
  EXPECT_EQ(record->summary.name, name.substr(0, 64 * std::string("e\u0301").size())) << "64 characters";
  ASSERT_EQ(record->offered.size(), 8u);
  EXPECT_EQ(record->offered.front(), "jpeg");
  EXPECT_EQ(record->codecs, record->offered);
  EXPECT_TRUE(fixture.watch(*viewer, test::kVirtual));
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->currentWatchers(test::kVirtual, StreamFeed::jpeg).size(); }),
            1u);

  // One character can be any number of bytes (a base and endless combining marks): the name is kept to bytes too.
  std::string huge = "e";
  // Two bytes per mark make a name of 400,001 bytes that counts as one character, which a limit on
  // characters alone would let through.
  for (int i = 0; i < 200'000; ++i) huge += "\u0301";
  auto another = fixture.welcomed(R"({"type":"hello","kind":"browser","name":")" + huge + R"(","codecs":["jpeg"]})");
  auto kept = fixture.client(*another);
  ASSERT_TRUE(kept);
  // One base byte plus two per mark gives odd lengths, so the longest whole prefix is 255 bytes.
  // The lower bound of 200 rules out an answer that simply drops the marks or the name.
  EXPECT_LE(kept->summary.name.size(), 256u);
  EXPECT_GT(kept->summary.name.size(), 200u);
  EXPECT_TRUE(huge.starts_with(kept->summary.name)) << "cut between code points";
}

}  // namespace
}  // namespace jx
