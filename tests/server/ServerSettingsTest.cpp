// Server-wide settings pushed to viewers, forgetting all pairings, and the views of the connected viewers.
#include <gtest/gtest.h>

#include "ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ControlState;
using JXProtocol::PointerMode;
using JXProtocol::ServerMessage;
using test::kScreen;
using test::kVirtual;
using test::makeFrame;
using test::RecordingFileHub;
using test::RecordingTransport;
using test::sampleDisplays;
using test::ServerFixture;

// Offers hevc ahead of h264. The codec switching test relies on both being there: such a viewer
// starts on h264 and moves to hevc once the setting asks for it.
const char* kSettingsAppHello = R"({"type":"hello","kind":"ios","name":"iPad","codecs":["hevc","h264"]})";
// Offers jpeg alone, so a change of the app codec leaves this viewer where it was.
const char* kSettingsBrowserHello = R"({"type":"hello","kind":"browser","codecs":["jpeg"]})";

// An app viewer, a browser, a welcomed viewer that holds a token, one not yet welcomed and a stream link.
struct Audience {
  explicit Audience(ServerFixture& fixture) {
    fixture.openToAll();
    app = fixture.welcomed(kSettingsAppHello, 2, "192.0.2.10:50000");
    browser = fixture.welcomed(kSettingsBrowserHello, 1, "192.0.2.11:50000");
    paired = fixture.welcomed(R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2, "192.0.2.12:50000");
    // Pairing gives this viewer a token, which sets it apart from the app and the browser: with
    // control allowed it is told "allowed" while they are told "needsPairing".
    EXPECT_TRUE(fixture.exchange(*paired, R"({"type":"pair","pin":"012345"})", 2));
    // Connects but sends no hello, so it stays unwelcomed and the tests can check that settings do
    // not reach it.
    stranger = fixture.connect("192.0.2.13:50000");
    player = fixture.streamLinkViewer(kVirtual);
    // The link viewer has to settle before the clearing below, or messages from its setup could
    // arrive later and be taken for the effect of the change under test.
    EXPECT_TRUE(fixture.settle(*player));
    fixture.clearEvents();
    clear();
  }
  // The pointers are borrowed from the shared pointers below and are valid only while this
  // Audience holds them.
  std::vector<RecordingTransport*> all() const {
    return {app.get(), browser.get(), paired.get(), stranger.get(), player.get()};
  }
  void clear() const {
    for (auto* viewer : all()) viewer->clear();
  }
  std::shared_ptr<RecordingTransport> app, browser, paired, stranger, player;
};

// Applies each change twice to a fresh audience and compares the complete list of message types
// per viewer, so a missing, repeated or unrelated message fails the case.
TEST(ServerSettings, EachSettingIsPushedOnlyWhenItChanges) {
  struct Case {
    const char* what;
    std::function<void(StreamServer&)> change;
    // The message type each viewer of the audience receives, once.
    const char* app;
    // Null means that this viewer must receive nothing at all.
    const char* browser;
    const char* paired;
  };
  // Each value here has to differ from the one the fixture starts with. Otherwise even the first
  // call would change nothing and the expected message would not come.
  const Case cases[] = {
      {"lowest latency", [](StreamServer& server) { server.setLowestLatency(false); }, "settings", nullptr, "settings"},
      {"pointer mode", [](StreamServer& server) { server.setPointerMode(PointerMode::remote); }, "pointer", "pointer",
       "pointer"},
      {"control state", [](StreamServer& server) { server.setControlState(ControlState::needsPermission); }, "control",
       "control", "control"},
      {"browser encryption", [](StreamServer& server) { server.setBrowserEncryption(true); }, nullptr, "reload",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case keeps a setting changed by one case from affecting the next.
    ServerFixture fixture;
    Audience audience(fixture);
    // The second call repeats the value just set. If it were pushed again, a viewer's list would
    // read "pointer", "pointer" instead of a single "pointer".
    fixture.onServer([&] {
      c.change(*fixture.server);
      c.change(*fixture.server);
    });
    // Maps "settings" to a list of one and null to an empty list. The check for null is needed
    // because a std::string must not be built from a null pointer.
    auto expect = [](const char* type) { return type ? std::vector<std::string>{type} : std::vector<std::string>{}; };
    EXPECT_EQ(audience.app->types(), expect(c.app));
    EXPECT_EQ(audience.browser->types(), expect(c.browser));
    EXPECT_EQ(audience.paired->types(), expect(c.paired));
    EXPECT_TRUE(audience.stranger->types().empty());
    EXPECT_TRUE(audience.player->types().empty()) << "stream links never get control, pointer or reload";
  }
}

// The two browsers differ in the last argument of their welcome, false for the one without
// encryption and true for the one with it. Only the first may be told to reload.
TEST(ServerSettings, BrowserEncryptionReloadsOnlyBrowsersWithoutIt) {
  ServerFixture fixture;
  fixture.openToAll();
  auto plain = fixture.welcomed(kSettingsBrowserHello, 1, "192.0.2.10:50000", false);
  auto secure = fixture.welcomed(kSettingsBrowserHello, 1, "192.0.2.11:50000", true);
  auto app = fixture.welcomed(kSettingsAppHello, 2, "192.0.2.12:50000", false);
  auto player = fixture.streamLinkViewer(kVirtual);
  // Makes the stream link count as a browser in its summary, so the check below shows that it is
  // spared for being a link and not for its kind.
  fixture.change(*player, [](StreamServer::Client& client) { client.summary.kind = ClientKind::browser; });

  fixture.onServer([&] { fixture.server->setBrowserEncryption(true); });
  EXPECT_EQ(plain->types(), std::vector<std::string>{"reload"});
  for (auto* viewer : {secure.get(), app.get(), player.get()}) EXPECT_TRUE(viewer->types().empty());
  EXPECT_TRUE(fixture.server->browserEncryption());

  // Drops the reload received above, so the empty list that follows proves that switching
  // encryption off sends nothing.
  plain->clear();
  fixture.onServer([&] { fixture.server->setBrowserEncryption(false); });
  EXPECT_TRUE(plain->types().empty());
  EXPECT_FALSE(fixture.server->browserEncryption());
}

TEST(ServerSettings, ControlChangesReleaseInputOnlyWhenControlWasAllowed) {
  ServerFixture fixture;
  Audience audience(fixture);
  // Dereferences the last Control message, so the viewer must have received one since it was last
  // cleared.
  auto control = [](RecordingTransport& viewer) { return viewer.last<ServerMessage::Control>()->state; };

  fixture.onServer([&] { fixture.server->setControlState(ControlState::allowed); });
  EXPECT_TRUE(fixture.inputs().empty());
  EXPECT_EQ(control(*audience.paired), ControlState::allowed);
  // Opening the server to all lets this viewer in without pairing, but control still asks for it.
  EXPECT_EQ(control(*audience.app), ControlState::needsPairing);
  EXPECT_EQ(control(*audience.browser), ControlState::needsPairing);

  // Leaving the allowed state ends the input of all three welcomed viewers, including the two that
  // had only been told to pair.
  fixture.onServer([&] { fixture.server->setControlState(ControlState::off); });
  std::set<Uuid> released;
  for (const auto& delivery : fixture.inputs()) {
    EXPECT_TRUE(std::holds_alternative<InputDelivery::Ended>(delivery.value));
    released.insert(delivery.client());
  }
  // The set below would hide duplicates. Three deliveries and three distinct ids together prove
  // exactly one release per viewer.
  EXPECT_EQ(fixture.inputs().size(), 3u);
  EXPECT_EQ(released, (std::set<Uuid>{audience.app->id(), audience.browser->id(), audience.paired->id()}));
  for (auto* viewer : {audience.app.get(), audience.browser.get(), audience.paired.get()})
    EXPECT_EQ(control(*viewer), ControlState::off);
  EXPECT_TRUE(audience.player->types().empty());
  EXPECT_TRUE(audience.stranger->types().empty());
}

TEST(ServerSettings, TheSameOrNoPointerShapeSendsNothing) {
  ServerFixture fixture;
  fixture.openToAll();
  fixture.onServer([&] {
    fixture.server->setControlState(ControlState::allowed);
    fixture.server->setPointerMode(PointerMode::local);
  });
  auto mac = fixture.welcomed(R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2);
  ASSERT_TRUE(fixture.exchange(*mac, R"({"type":"pair","pin":"012345"})", 2));
  mac->receive(R"({"type":"localPointer","on":true})");
  ASSERT_TRUE(fixture.watch(*mac, kScreen));
  // Clears what the setup sent, so the counts below cover pointer shapes only.
  mac->clear();

  const JXProtocol::PointerShape arrow{{1, 2, 3}, 16, 16, 1, 2};
  fixture.onServer([&] {
    fixture.server->setPointerShape(arrow);
    fixture.server->setPointerShape(arrow);
  });
  EXPECT_EQ(mac->types(), std::vector<std::string>{"pointerShape"});
  auto moved = arrow;
  // Changes the hotspot and nothing else, which must be enough to make the shape count as new.
  moved.hotY = 3;
  fixture.onServer([&] { fixture.server->setPointerShape(moved); });
  EXPECT_EQ(mac->last<ServerMessage::PointerShapeChanged>()->shape, moved);
  // One message for the two identical arrows and one for the moved hotspot.
  EXPECT_EQ(mac->count(), 2u);
}

TEST(ServerSettings, SwitchingTheReceiverCodecMovesAppViewersToTheirNewFeed) {
  ServerFixture fixture;
  fixture.openToAll();
  auto hevcFirst = fixture.welcomed(kSettingsAppHello, 2, "192.0.2.10:50000");
  auto alsoHevcFirst = fixture.welcomed(kSettingsAppHello, 2, "192.0.2.11:50000");
  auto h264Only = fixture.welcomed(R"({"type":"hello","kind":"ios","codecs":["h264"]})", 2, "192.0.2.12:50000");
  auto browser = fixture.welcomed(kSettingsBrowserHello, 1, "192.0.2.13:50000");
  for (auto* viewer : {hevcFirst.get(), alsoHevcFirst.get(), h264Only.get(), browser.get()})
    ASSERT_TRUE(fixture.watch(*viewer, kVirtual));
  // Without hardware HEVC the automatic choice is H.264 for everyone.
  EXPECT_EQ(fixture.client(*hevcFirst)->codecs, std::vector<std::string>{"h264"});
  // This H.264 key frame stays unacknowledged, so the viewers on that feed have a frame in flight
  // when the codec changes.
  EXPECT_FALSE(fixture.deliver(makeFrame(1, FrameHeader::Codec::h264, true), kVirtual, StreamFeed::h264));
  fixture.clearEvents();
  test::LogCapture log;

  fixture.onServer([&] {
    fixture.server->setReceiverCodec(ReceiverCodec::hevc);
    fixture.server->setReceiverCodec(ReceiverCodec::hevc);
  });
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"watchers " + kVirtual.string(), "change"}))
      << "told once for the display of both viewers that moved";
  EXPECT_TRUE(log.contains("Receiver app codec hevc"));
  // A viewer that moved starts afresh: its window is emptied of frames from the old feed, and it
  // must wait for a key frame of the new one.
  for (auto* viewer : {hevcFirst.get(), alsoHevcFirst.get()}) {
    auto record = fixture.client(*viewer);
    EXPECT_EQ(record->codecs, std::vector<std::string>{"hevc"});
    EXPECT_EQ(record->summary.codec, "hevc");
    EXPECT_TRUE(record->needsKeyframe);
    EXPECT_TRUE(record->inFlight.empty());
  }
  // This viewer never offered hevc, so it stays on its feed with frame 1 still in flight and needs
  // no new key frame.
  auto untouched = fixture.client(*h264Only);
  EXPECT_EQ(untouched->codecs, std::vector<std::string>{"h264"});
  EXPECT_FALSE(untouched->needsKeyframe);
  EXPECT_EQ(untouched->inFlight.size(), 1u);
  EXPECT_EQ(fixture.client(*browser)->codecs, std::vector<std::string>{"jpeg"});

  // The moved viewers now take the HEVC feed, from its next key frame.
  EXPECT_TRUE(fixture.deliver(makeFrame(1, FrameHeader::Codec::hevc, false), kVirtual, StreamFeed::hevc));
  EXPECT_FALSE(fixture.deliver(makeFrame(2, FrameHeader::Codec::hevc, true), kVirtual, StreamFeed::hevc));
  // The 1 is the H.264 key frame from before the switch and the 2 is the HEVC key frame. Had the
  // HEVC delta frame been sent too, the list would be 1, 1, 2.
  EXPECT_EQ(hevcFirst->frameSeqs(), (std::vector<std::uint64_t>{1, 2}));
  // Only the viewer left on H.264 takes this frame. A moved viewer still fed from there would show
  // 1, 2, 2.
  EXPECT_FALSE(fixture.deliver(makeFrame(2, FrameHeader::Codec::h264, false), kVirtual, StreamFeed::h264));
  EXPECT_EQ(hevcFirst->frameSeqs(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(h264Only->frameSeqs(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(ServerSettings, ForgettingAllPairingsLeavesEveryoneConnectedButUnpaired) {
  const std::string linkToken = "link-token";
  StreamServer::Configuration configuration;
  auto hub = std::make_shared<RecordingFileHub>();
  configuration.fileHub = hub;
  // The store starts with one pairing, kept under the hash of its token, so that forgetting has a
  // device to remove that is not connected.
  ServerFixture fixture(configuration,
                        {{PairedDeviceStore::tokenHash(linkToken), "Stream link for Built-in", ClientKind::browser,
                          std::chrono::system_clock::time_point(1'700'000'000s), true}});
  fixture.openToAll();
  fixture.onServer([&] { fixture.server->setControlState(ControlState::allowed); });
  auto mac = fixture.welcomed(R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2, "192.0.2.10:50000");
  ASSERT_TRUE(fixture.exchange(*mac, R"({"type":"pair","pin":"012345"})", 2));
  auto browser = fixture.welcomed(kSettingsBrowserHello, 1, "192.0.2.11:50000");
  ASSERT_TRUE(fixture.watch(*mac, kScreen));
  ASSERT_TRUE(fixture.watch(*browser, kVirtual));
  // Pairing becomes required only after both viewers are watching, since the browser got in
  // without a token.
  fixture.onServer([&] { fixture.server->setRequiresPairing(true); });
  // The stored link and the Mac that has just paired.
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired().size(); }), 2u);
  mac->clear();
  browser->clear();
  fixture.clearEvents();

  fixture.onServer([&] { fixture.server->forgetAllPairings(); });
  // The file hub is told once, although two pairings are forgotten.
  EXPECT_EQ(hub->closings(), 1);
  EXPECT_TRUE(fixture.onServer([&] { return fixture.server->paired().empty(); }));
  // The stored list must be emptied as well as the one in memory, or the pairings would return
  // when it is next loaded.
  EXPECT_TRUE(fixture.storedDevices().empty());

  auto record = fixture.client(*mac);
  ASSERT_TRUE(record);
  // Losing the token does not undo the admission of this connection: it stays authenticated, but
  // no longer counts as paired.
  EXPECT_TRUE(record->authenticated);
  EXPECT_FALSE(record->holdsToken);
  EXPECT_FALSE(record->tokenHash);
  EXPECT_FALSE(mac->closed());
  // Unpaired while pairing is required: control needs pairing again, the screen is locked and left.
  auto locked = sampleDisplays();
  locked[1].locked = true;
  EXPECT_EQ(mac->types(), (std::vector<std::string>{"control", "displays"}));
  EXPECT_EQ(mac->last<ServerMessage::Control>()->state, ControlState::needsPairing);
  EXPECT_EQ(mac->last<ServerMessage::Displays>()->displays, locked);
  EXPECT_FALSE(record->summary.watching);
  // Only the screen reports a change of watchers, because the browser goes on watching the virtual
  // display. The order is checked too: both endings come before it.
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"ended", "ended", "watchers " + kScreen.string(), "change"}));
  // The browser never held a token: it keeps watching its virtual display and now sees the screen locked.
  EXPECT_EQ(browser->types(), std::vector<std::string>{"displays"});
  EXPECT_EQ(fixture.client(*browser)->summary.watching, kVirtual);
}

TEST(ServerSettings, SummariesListTheLongestConnectedFirstAndMarkFileTargets) {
  auto hub = std::make_shared<RecordingFileHub>();
  StreamServer::Configuration configuration;
  configuration.fileHub = hub;
  ServerFixture fixture(configuration);
  fixture.openToAll();
  std::vector<std::shared_ptr<RecordingTransport>> viewers;
  for (int i = 0; i < 6; ++i) {
    viewers.push_back(fixture.connect("192.0.2." + std::to_string(10 + i) + ":50000"));
    // Moves the test clock between connections, so that each viewer has its own connection time
    // and the expected order is unambiguous.
    fixture.environment.clock().advance(1s);
  }
  ASSERT_TRUE(fixture.exchange(*viewers[2], R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2));
  ASSERT_TRUE(fixture.exchange(*viewers[2], R"({"type":"pair","pin":"012345"})", 2));
  const std::string linked = *fixture.client(*viewers[2])->tokenHash;
  ASSERT_TRUE(fixture.exchange(*viewers[4], R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2));
  ASSERT_TRUE(fixture.exchange(*viewers[4], R"({"type":"pair","pin":"012345"})", 2));
  // Viewers 2 and 4 are both paired, but a file link is opened for the token hash of viewer 2
  // alone.
  hub->link(linked);

  auto summaries = fixture.onServer([&] { return fixture.server->clientSummaries(); });
  // Must stop the test on a mismatch, since the loop indexes the summaries by the number of
  // viewers.
  ASSERT_EQ(summaries.size(), viewers.size());
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    // The viewers were stored as they connected, so index 0 is the one connected longest and must
    // come first.
    EXPECT_EQ(summaries[i].id, viewers[i]->id()) << i;
    // Only the viewer whose pairing has an open file link is a file target; the other paired Mac is not.
    EXPECT_EQ(summaries[i].fileTarget, i == 2 ? std::optional(linked) : std::nullopt) << i;
  }
}

}  // namespace
}  // namespace jx
