// The WebRTC feed on the fake display layer, capture service and WebRTC engine, with a real viewer server whose
// browser viewers are recording transports.
#include "webrtc/WebRTCFeed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture/FakeCaptureTest.h"
#include "fakes/FakePeerConnection.h"
#include "server/ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;
using test::FakePeerConnection;

// A fake browser known only by its recording transport. The transport's id doubles as the client
// id, so the same value finds the viewer in the server and its peer in the redozo.
struct Viewer {
  std::shared_ptr<test::RecordingTransport> transport;
  Uuid id() const { return transport->id(); }
};

// Tests call make() first, then start(), then browser() and watch() to get a peer, and
// refreshDisplay() to bring the capture in line with who is watching. The feed's tasks run on the
// main actor and the server's state lives on the server's own executor, so a test reaches that
// state through onServer(). Sent messages are read from the transports, and what the engine was
// asked to do from the fake connections in `engine`.
class WebRTCFeedTest : public test::FakeCaptureTest {
 protected:
  std::shared_ptr<test::FakePeerConnectionFactory> engine = std::make_shared<test::FakePeerConnectionFactory>();
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<WebRTCFeed> feed;
  std::vector<std::string> watcherChanges;
  // The fixed seed gives the viewers the same ids in every run.
  test::DeterministicRandom ids{99};
  // The callbacks passed in make() read this field each time they are called, so a test may change
  // it after the feed exists.
  std::int64_t refresh = 60;

  // The base class comes first because the server is built from its environment. Pairing is turned
  // off so that the plain hello sent by browser() is enough to be let in.
  void SetUp() override {
    FakeCaptureTest::SetUp();
    server = StreamServer::make(environment.env(), PairedDeviceStore(environment.env().dataFolder),
                                [this]() -> Task<std::vector<DisplaySummary>> { co_return offered(); });
    settledQueues.push_back(server->executor());
    onServer([&] {
      server->markRunning();
      server->setRequiresPairing(false);
      server->setOfferedDisplays(offered());
    });
  }
  // The feed stops before the server it works with, and settle() lets the remaining work run while
  // the environment still exists. The feed is null in a test that never calls make().
  void TearDown() override {
    if (feed) feed->stopAll();
    onServer([&] { server->stop(); });
    settle();
    FakeCaptureTest::TearDown();
  }

  // Returns a fresh list each time, so a test can add a display to its copy without changing what
  // the server's callback reports.
  std::vector<DisplaySummary> offered() const {
    return {{virtual_, "Virtual", 1280, 720, true, true, false, false}};
  }
  // Runs the work on the server's executor and returns its result. The main actor is passed along
  // so that it keeps going while the test waits; a test that needs it to stand still calls runOn()
  // without it.
  template <class Work>
  auto onServer(Work work) -> decltype(work()) {
    return test::runOn(server->executor(), std::move(work), &environment.mainActor());
  }
  // The feed with the user defaults of the test environment and a limits file in its data folder.
  WebRTCFeed& make(bool withDefaults = true) {
    // Without defaults the feed gets neither a settings store nor a limits store, so it has
    // nowhere to write. The test engine takes the place of a real one in both cases.
    feed = WebRTCFeed::create(
        environment.env(), server, registry,
        [this](const Uuid&) {
          // The capture the JPEG path would use: at most 30 fps, and no more than the display
          // refreshes. A refresh of 60 gives 30, one of 24 would give 24.
          CaptureConfiguration jpeg;
          jpeg.frameRate = std::min<std::int64_t>(refresh, 30);
          jpeg.pixelFormat = media::PixelFormat::bgra;
          return jpeg;
        },
        [this](const Uuid&) { return refresh; }, withDefaults ? &environment.settings() : nullptr,
        withDefaults ? std::optional(ViewerLimitsStore(environment.env().dataFolder)) : std::nullopt,
        test::makerOf(engine));
    return *feed;
  }
  void start() {
    run(feed->start());
    settle();
  }
  // Connects a viewer and returns once the server has answered its hello. The device string is the
  // key under which viewer limits are kept, so two calls with the same one make two connections of
  // one device. The transport is not cleared, so the welcome can still be read afterwards.
  Viewer browser(const std::string& device, std::vector<std::string> codecs = {"webrtc"}) {
    auto transport = std::make_shared<test::RecordingTransport>(Uuid::random(ids), "192.0.2.20:5000", true);
    onServer([&] { server->acceptConnection(transport, server->executor()); });
    json::Json hello = {{"type", "hello"}, {"kind", "browser"}, {"name", "Chrome on Linux"},
                        {"codecs", codecs}, {"device", device}, {"version", 1}};
    transport->receive(hello.dump());
    EXPECT_TRUE(waitFor([&] { return transport->count() >= 1; }));
    // An empty job on the server's executor: when it returns, the work queued there before it has
    // had its turn.
    onServer([] { return 0; });
    return {transport};
  }
  // The ping follows the watch on the same transport, so its pong shows that the watch has been
  // taken in. Clearing afterwards matters twice: the next wait cannot be satisfied by this old
  // pong, and a message found later was sent after the watch. It also means that an error sent in
  // reply to the watch is lost here.
  void watch(const Viewer& viewer, const Uuid& display) {
    viewer.transport->receive(R"({"type":"watch","display":")" + display.string() + "\"}");
    viewer.transport->receive(R"({"type":"ping","sent":1})");
    EXPECT_TRUE(waitFor([&] { return viewer.transport->last<ServerMessage::Pong>().has_value(); }));
    viewer.transport->clear();
  }
  // Uses the same ping and pong barrier as watch(), and relies on the clear done there: a pong
  // left over would end the wait before the unwatch was handled.
  void unwatch(const Viewer& viewer) {
    viewer.transport->receive(R"({"type":"unwatch"})");
    viewer.transport->receive(R"({"type":"ping","sent":2})");
    EXPECT_TRUE(waitFor([&] { return viewer.transport->last<ServerMessage::Pong>().has_value(); }));
    viewer.transport->clear();
  }
  // Runs one reconcile of the display to its end on the main actor, then lets follow-up work
  // finish before the test looks at the result.
  void refreshDisplay(const Uuid& display) {
    run(feed->refreshDisplay(display));
    settle();
  }
  // The redozo only exposes the connection as its peer holds it, so the fake behind it is found by
  // comparing addresses with the connections the engine made. Null when there is no redozo, no
  // peer for the viewer or no match.
  std::shared_ptr<test::FakeRtpRedozo> senderOf(const Viewer& viewer) {
    auto peer = feed->redozo() ? feed->redozo()->peer(viewer.id()) : nullptr;
    if (!peer) return nullptr;
    for (const auto& connection : engine->all())
      if (connection.get() == &peer->connection()) return connection->transceiver()->fakeRedozo;
    return nullptr;
  }
  // Streams in another phase are passed over, so after a capture was replaced this finds the live
  // one. Null when nothing runs.
  std::shared_ptr<test::FakeScreenStream> runningStream() {
    for (const auto& stream : service.streams())
      if (stream->phase() == test::FakeScreenStream::Phase::running) return stream;
    return nullptr;
  }
};

// Values put into the user defaults before the feed is made, and what its getters must then
// return.
struct StoredCase {
  const char* what;
  // Makes GoogleTest print the case's label instead of the raw bytes of the struct.
  friend void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.what; }
  json::Json stored;  // key -> value
  bool enabled;
  std::int64_t frameRate;
  WebRTCCodec codec;
  bool retina;
  bool lowestLatency;
  // Mbit/s expected once the feed is switched to the codec in question, whatever codec was stored.
  std::int64_t h264Max;
  std::int64_t vp8Max;
};

class WebRTCFeedSettingsTest : public WebRTCFeedTest, public ::testing::WithParamInterface<StoredCase> {};

// The codec is compared before the calls to setCodec() below overwrite it.
TEST_P(WebRTCFeedSettingsTest, StoredValuesOutsideTheirListsReadAsTheDefault) {
  const auto& stored = GetParam();
  for (const auto& [key, value] : stored.stored.items()) environment.settings().set(key, value);
  auto& made = make();
  EXPECT_EQ(made.isEnabled(), stored.enabled);
  EXPECT_EQ(made.frameRate(), stored.frameRate);
  EXPECT_EQ(made.codec(), stored.codec);
  EXPECT_EQ(made.retina(), stored.retina);
  EXPECT_EQ(made.lowestLatency(), stored.lowestLatency);
  // maxBitrate() answers for the current codec only, so each codec has to be selected before its
  // maximum can be read.
  made.setCodec(WebRTCCodec::h264);
  EXPECT_EQ(made.maxBitrate(), stored.h264Max);
  made.setCodec(WebRTCCodec::vp8);
  EXPECT_EQ(made.maxBitrate(), stored.vp8Max);
}

// Each codec has its own list of bit rates: a stored 50 holds for VP8 but falls back to 8 for
// H.264. A value of the wrong type counts as absent, so the text "no" leaves WebRTC enabled while
// the Boolean false turns it off. An unknown codec such as "hevc" reads as H.264, and 45 fps as
// 30.
INSTANTIATE_TEST_SUITE_P(
    Stored, WebRTCFeedSettingsTest,
    ::testing::Values(
        StoredCase{"nothing", json::Json::object(), true, 30, WebRTCCodec::h264, false, true, 8, 8},
        StoredCase{"frame rate 45", {{"webRTCFrameRate", 45}}, true, 30, WebRTCCodec::h264, false, true, 8, 8},
        StoredCase{"frame rate 60", {{"webRTCFrameRate", 60}}, true, 60, WebRTCCodec::h264, false, true, 8, 8},
        StoredCase{"50 for vp8, 50 for h264", {{"webRTCMaxBitrate.vp8", 50}, {"webRTCMaxBitrate.h264", 50}}, true, 30,
                   WebRTCCodec::h264, false, true, 50, 8},
        StoredCase{"25 and 3", {{"webRTCMaxBitrate.vp8", 25}, {"webRTCMaxBitrate.h264", 3}}, true, 30,
                   WebRTCCodec::h264, false, true, 3, 25},
        StoredCase{"texts where Booleans belong",
                   {{"webRTCEnabled", "no"}, {"webRTCRetina", "yes"}, {"webRTCLowestLatency", "no"}}, true, 30,
                   WebRTCCodec::h264, false, true, 8, 8},
        StoredCase{"Booleans",
                   {{"webRTCEnabled", false}, {"webRTCRetina", true}, {"webRTCLowestLatency", false}}, false, 30,
                   WebRTCCodec::h264, true, false, 8, 8},
        StoredCase{"vp8", {{"webRTCCodec", "vp8"}}, true, 30, WebRTCCodec::vp8, false, true, 8, 8},
        StoredCase{"hevc", {{"webRTCCodec", "hevc"}}, true, 30, WebRTCCodec::h264, false, true, 8, 8}),
    [](const auto& info) {
      // GoogleTest does not accept spaces in parameter names, so only letters and digits are kept:
      // "frame rate 45" becomes "framerate45". The shortened names must stay distinct within the
      // suite. The cast is needed because isalnum() is undefined for negative char values.
      std::string name;
      for (char c : std::string(info.param.what))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });

// The setters are given values other than the defaults, so a feed that did have a store would
// write them. The settings of the environment still exist and are checked for keys that must not
// appear.
TEST_F(WebRTCFeedTest, WithoutUserDefaultsWebRTCStartsOffAndNothingIsWritten) {
  auto& made = make(false);
  EXPECT_FALSE(made.isEnabled());
  made.setFrameRate(60);
  made.setMaxBitrate(25);
  EXPECT_FALSE(environment.settings().value("webRTCFrameRate"));
  EXPECT_FALSE(environment.settings().value("webRTCMaxBitrate.h264"));
  // The limits file is tied to its own store, which this feed was made without, so even a real
  // limit leaves no file.
  made.setViewerLimits(60, std::nullopt, "device", "Chrome");
  EXPECT_FALSE(std::filesystem::exists(environment.env().dataFolder.root() / "viewer-limits.json"));
}

TEST_F(WebRTCFeedTest, ChangesAreWrittenOnlyWhenTheyChangeSomething) {
  test::LogCapture logs;
  auto& made = make();
  // 30 is already the value in force, so there must be neither a key nor a log line.
  made.setFrameRate(30);
  settle();
  EXPECT_FALSE(environment.settings().value("webRTCFrameRate"));
  EXPECT_FALSE(logs.contains("WebRTC at"));
  made.setFrameRate(60);
  settle();
  EXPECT_EQ(environment.settings().value("webRTCFrameRate"), json::Json(60));
  EXPECT_TRUE(logs.contains("WebRTC at 60 fps"));

  // 8 is the H.264 default, which makes this another change that changes nothing.
  made.setMaxBitrate(8);
  EXPECT_FALSE(environment.settings().value("webRTCMaxBitrate.h264"));
  made.setMaxBitrate(15);
  EXPECT_EQ(environment.settings().value("webRTCMaxBitrate.h264"), json::Json(15));
  // The maximum is stored under the key of the current codec, so VP8 stays untouched.
  EXPECT_FALSE(environment.settings().value("webRTCMaxBitrate.vp8"));
  EXPECT_TRUE(logs.contains("WebRTC h264 at most 15 Mbit/s"));
  made.setCodec(WebRTCCodec::vp8);
  EXPECT_EQ(environment.settings().value("webRTCCodec"), json::Json("vp8"));
  // The 15 Mbit/s set above belong to H.264 and do not carry over; VP8 still has its default.
  EXPECT_EQ(made.maxBitrate(), 8);
  made.setRetina(true);
  made.setLowestLatency(false);
  EXPECT_EQ(environment.settings().value("webRTCRetina"), json::Json(true));
  EXPECT_EQ(environment.settings().value("webRTCLowestLatency"), json::Json(false));
  EXPECT_FALSE(made.isAtDefaults());

  // Reset treats the keys differently: the stored bit rate is removed, while the codec is written
  // out as "h264".
  made.resetToDefaults();
  settle();
  EXPECT_TRUE(made.isAtDefaults());
  EXPECT_FALSE(environment.settings().value("webRTCMaxBitrate.h264"));
  EXPECT_EQ(environment.settings().value("webRTCCodec"), json::Json("h264"));
  EXPECT_TRUE(logs.contains("WebRTC settings back to their defaults"));
}

// The order shows in what the old peer went through. With the bit rate first, the VP8 peer is
// given new bounds and then replaced; with the codec first it would be closed with only the bounds
// it was made with.
TEST_F(WebRTCFeedTest, APresetHandsTheRedozoTheBitrateBeforeTheCodec) {
  auto& made = make();
  // Starting from VP8 makes the preset change the codec as well as the bit rate.
  made.setCodec(WebRTCCodec::vp8);
  start();
  ASSERT_TRUE(made.redozo());
  auto viewer = browser("device-1");
  watch(viewer, virtual_);
  auto before = engine->last();
  ASSERT_TRUE(before);
  // One entry from the peer's creation; the preset must add exactly one more.
  ASSERT_EQ(before->bounds.size(), 1u);

  made.applyPreset(WebRTCCodec::h264, 3, 30, true);
  settle();
  // The preset's 3 Mbit/s are stored for the codec it selects, not for VP8, which was current when
  // it was applied.
  EXPECT_EQ(environment.settings().value("webRTCMaxBitrate.h264"), json::Json(3));
  EXPECT_FALSE(environment.settings().value("webRTCMaxBitrate.vp8"));
  EXPECT_EQ(made.codec(), WebRTCCodec::h264);
  // The old peer was lowered to 3 Mbit/s, then replaced by an H.264 peer made at 3 Mbit/s.
  ASSERT_EQ(before->bounds.size(), 2u);
  EXPECT_EQ(before->bounds[1], (FakePeerConnection::Bounds{2'000'000, std::nullopt, 3'000'000}));
  EXPECT_TRUE(before->closed);
  auto after = engine->last();
  ASSERT_NE(after, before);
  EXPECT_EQ(after->transceiver()->preferences[1].name, "H264");
  EXPECT_EQ(made.redozo()->currentMaxBitrate(viewer.id()), 3'000'000);

  // Reset while the codec is already H.264: the redozo gets 8 Mbit/s.
  made.resetToDefaults();
  settle();
  // The feed counts in Mbit/s and the redozo in bit/s, so the default of 8 arrives as 8,000,000.
  EXPECT_EQ(made.redozo()->settings().maxBitrate, 8'000'000);
  EXPECT_TRUE(made.isAtDefaults());
}

// Follows the redozo through its life: made by the first start, kept by a second one, dropped when
// WebRTC is turned off and made anew when it is turned on again.
TEST_F(WebRTCFeedTest, StartInstallsTheAdapterAndTurningOffDropsTheRedozo) {
  test::LogCapture logs;
  auto& made = make();
  start();
  auto first = made.redozo();
  ASSERT_TRUE(first);
  auto viewer = browser("device-1");
  auto welcome = viewer.transport->last<ServerMessage::Welcome>();
  ASSERT_TRUE(welcome);
  // The viewer connected after the start, so its welcome already lists the feature.
  EXPECT_EQ(welcome->features, std::vector<std::string>{"webrtc"});
  // A second start keeps the redozo and installs the same adapter again.
  start();
  EXPECT_EQ(made.redozo(), first);
  watch(viewer, virtual_);
  EXPECT_EQ(first->peerCount(), 1u);

  // The test still holds `first`, so the old redozo can be asked for its peers after the feed has
  // let go of it.
  made.setIsEnabled(false);
  settle();
  EXPECT_FALSE(made.redozo());
  EXPECT_FALSE(made.adapter());
  EXPECT_EQ(first->peerCount(), 0u);
  EXPECT_TRUE(logs.contains("WebRTC off"));
  // Without the adapter a WebRTC watch is answered with the error.
  viewer.transport->receive(R"({"type":"watch","display":")" + virtual_.string() + "\"}");
  EXPECT_TRUE(waitFor([&] { return viewer.transport->last<ServerMessage::Error>().has_value(); }));
  EXPECT_NE(viewer.transport->last<ServerMessage::Error>()->reason.find("Efficient Streaming (WebRTC)"),
            std::string::npos);

  made.setIsEnabled(true);
  settle();
  ASSERT_TRUE(made.redozo());
  // `first` is still alive, so a new redozo cannot have taken over its address and the comparison
  // is meaningful.
  EXPECT_NE(made.redozo(), first);
}

// forwardSignal() is static and needs no feed. Answers come from the viewer, so one handed to it
// is dropped, while offers and candidates are passed on in order.
TEST_F(WebRTCFeedTest, TheAdapterTurnsSignalsIntoViewerMessages) {
  std::vector<ServerMessage> sent;
  auto send = [&](const ServerMessage& message) { sent.push_back(message); };
  WebRTCSignalingAdapter::forwardSignal(WebRTCSignal{WebRTCSignal::Answer{"v=0"}}, send);
  EXPECT_TRUE(sent.empty());
  WebRTCSignalingAdapter::forwardSignal(WebRTCSignal{WebRTCSignal::Offer{"v=0 offer"}}, send);
  WebRTCSignalingAdapter::forwardSignal(WebRTCSignal{WebRTCSignal::Candidate{{"candidate:1", std::nullopt, 0}}}, send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].encode().value(), R"({"sdp":"v=0 offer","type":"offer"})");
  // The candidate's missing second field leaves no key behind, while an index of 0 is a real value
  // and is written.
  EXPECT_EQ(sent[1].encode().value(), R"({"candidate":"candidate:1","sdpMLineIndex":0,"type":"candidate"})");
}

// The content of a limits file and how many entries survive loading it.
struct LimitsFileCase {
  const char* what;
  friend void PrintTo(const LimitsFileCase& c, std::ostream* os) { *os << c.what; }
  // Without a value no file is written at all, which differs from an empty or broken one.
  std::optional<std::string> file;
  std::size_t entries;
  bool logged;
};

class ViewerLimitsFileTest : public WebRTCFeedTest, public ::testing::WithParamInterface<LimitsFileCase> {};

// Loading is all or nothing. With a valid d1 and a d2 that lacks its name, the result is no
// entries rather than one, plus a line in the log.
TEST_P(ViewerLimitsFileTest, OneBadEntryDiscardsTheFile) {
  const auto& limitsCase = GetParam();
  if (limitsCase.file) {
    // An ofstream does not create missing folders, so the data folder has to exist first. The
    // stream is a temporary, so the file is closed and complete before the feed is made.
    std::filesystem::create_directories(environment.env().dataFolder.root());
    std::ofstream(environment.env().dataFolder.root() / "viewer-limits.json") << *limitsCase.file;
  }
  // Capturing must begin before make(), because the file is read while the feed is created.
  test::LogCapture logs;
  auto& made = make();
  EXPECT_EQ(made.viewerLimits().size(), limitsCase.entries);
  EXPECT_EQ(logs.contains("Viewer limits could not be read, starting without"), limitsCase.logged);
}

// A missing file is an ordinary start and logs nothing. A name alone is a valid entry, and unknown
// keys are ignored. "[]" is valid JSON but not an object of devices, so it is refused like broken
// text.
INSTANTIATE_TEST_SUITE_P(
    Files, ViewerLimitsFileTest,
    ::testing::Values(LimitsFileCase{"none", std::nullopt, 0, false},
                      LimitsFileCase{"one", R"({"d1":{"name":"Chrome","frameRate":60}})", 1, false},
                      LimitsFileCase{"extra keys", R"({"d1":{"name":"A","maxBitrate":25,"x":true},"d2":{"name":"B"}})", 2,
                                     false},
                      LimitsFileCase{"no name", R"({"d1":{"name":"A"},"d2":{"frameRate":60}})", 0, true},
                      LimitsFileCase{"a text frame rate", R"({"d1":{"name":"A","frameRate":"60"}})", 0, true},
                      LimitsFileCase{"not JSON", "{", 0, true}, LimitsFileCase{"an array", "[]", 0, true}),
    [](const auto& info) {
      // "a text frame rate" becomes "atextframerate"; the characters GoogleTest would refuse are
      // left out.
      std::string name;
      for (char c : std::string(info.param.what))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });

// The file must be in place before make(), which loads it.
TEST_F(WebRTCFeedTest, ALimitLoadedFromTheFileReachesTheOffer) {
  std::filesystem::create_directories(environment.env().dataFolder.root());
  std::ofstream(environment.env().dataFolder.root() / "viewer-limits.json") << R"({"device-1":{"name":"Chrome","frameRate":60}})";
  auto& made = make();
  EXPECT_EQ(made.limitsFor("device-1"), (WebRTCViewerLimits{60, std::nullopt}));
  // A viewer that names no device has no limits of its own, and neither has a device missing from
  // the file.
  EXPECT_FALSE(made.limitsFor(std::nullopt));
  EXPECT_FALSE(made.limitsFor("device-2"));
  start();
  auto viewer = browser("device-1");
  watch(viewer, virtual_);
  // The shared setting is 30 fps, so 60 can only have come from the file.
  EXPECT_EQ(made.redozo()->currentMaxFrameRate(viewer.id()), 60);
}

// Two connections share device-1, a third one of that device takes JPEG only, and device-2 serves
// as the control that must keep the shared settings.
TEST_F(WebRTCFeedTest, EditedLimitsAreSavedAndReachEveryWebRTCConnectionOfTheDevice) {
  test::LogCapture logs;
  auto& made = make();
  start();
  auto first = browser("device-1");
  auto second = browser("device-1");
  auto jpeg = browser("device-1", {"jpeg"});
  auto other = browser("device-2");
  for (const auto* viewer : {&first, &second, &other}) watch(*viewer, virtual_);
  watch(jpeg, virtual_);

  made.setViewerLimits(std::nullopt, 25, "device-1", "Chrome on Linux");
  settle();
  // 25 Mbit/s become 25,000,000 bit/s in the limits the redozo gets, while the file keeps the 25.
  // The frame rate was not set, so it has no key in the file.
  EXPECT_EQ(made.limitsFor("device-1"), (WebRTCViewerLimits{std::nullopt, 25'000'000}));
  const auto file = test::readFile(environment.env().dataFolder.root() / "viewer-limits.json");
  EXPECT_EQ(json::parse(file).value(), json::Json::parse(R"({"device-1":{"maxBitrate":25,"name":"Chrome on Linux"}})"))
      << file;
  EXPECT_EQ(made.redozo()->currentMaxBitrate(first.id()), 25'000'000);
  EXPECT_EQ(made.redozo()->currentMaxBitrate(second.id()), 25'000'000);
  EXPECT_EQ(made.redozo()->currentMaxBitrate(other.id()), 8'000'000);
  // Editing a device's limits must not create a peer for its connection that only takes JPEG.
  EXPECT_FALSE(made.redozo()->peer(jpeg.id()));
  EXPECT_TRUE(logs.contains("set to everyone's frame rate, 25 Mbit/s"));

  // The same values and name again: nothing at all.
  const auto lines = logs.lines().size();
  // With the file deleted, a needless save would show at once by bringing it back.
  std::filesystem::remove(environment.env().dataFolder.root() / "viewer-limits.json");
  made.setViewerLimits(std::nullopt, 25, "device-1", "Chrome on Linux");
  settle();
  EXPECT_FALSE(std::filesystem::exists(environment.env().dataFolder.root() / "viewer-limits.json"));
  EXPECT_EQ(logs.lines().size(), lines);
  // A new name rewrites the entry.
  made.setViewerLimits(std::nullopt, 25, "device-1", "Work laptop");
  EXPECT_EQ(made.viewerLimits().at("device-1").name, "Work laptop");

  // Cleared: gone from the map, the table and the file; the connections fall back to the shared settings.
  made.setViewerLimits(std::nullopt, std::nullopt, "device-1", "Work laptop");
  settle();
  EXPECT_TRUE(made.viewerLimits().empty());
  EXPECT_FALSE(made.limitsFor("device-1"));
  // Removing the last entry leaves the file in place, holding an empty object.
  EXPECT_EQ(json::parse(test::readFile(environment.env().dataFolder.root() / "viewer-limits.json")).value(), json::Json::object());
  EXPECT_EQ(made.redozo()->currentMaxBitrate(first.id()), 8'000'000);
  EXPECT_TRUE(logs.contains("set to everyone's frame rate, everyone's bit rate"));
}

// The shared settings and the display's refresh rate, with the capture that should follow from
// them.
struct ConfigurationCase {
  const char* what;
  friend void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.what; }
  std::int64_t frameRate;
  bool retina;
  WebRTCCodec codec;
  // The display's refresh rate in Hz, which caps the configured frame rate.
  std::int64_t refresh;
  std::int64_t expectedRate;
  bool own;  // its own '420v' capture rather than the JPEG one
  CaptureConfiguration::Resolution resolution;
};

class WebRTCCaptureConfigurationTest : public WebRTCFeedTest, public ::testing::WithParamInterface<ConfigurationCase> {};

// The JPEG capture is reused as long as it is fast and sharp enough, which saves a second capture
// of the display. The pixel format tells the two apart: bgra for the JPEG capture, nv12 for the
// feed's own.
TEST_P(WebRTCCaptureConfigurationTest, TheJPEGCaptureWhenItSuffices) {
  const auto& c = GetParam();
  auto& made = make();
  made.setFrameRate(c.frameRate);
  made.setCodec(c.codec);
  made.setRetina(c.retina);
  // Set after make() and still effective, since the feed asks for the rate through a callback.
  refresh = c.refresh;
  const auto configuration = made.captureConfiguration(virtual_);
  EXPECT_EQ(configuration.frameRate, c.expectedRate);
  EXPECT_EQ(configuration.pixelFormat, c.own ? media::PixelFormat::nv12 : media::PixelFormat::bgra);
  EXPECT_EQ(configuration.resolution, c.resolution);
  EXPECT_TRUE(configuration.showsCursor);
}

using Resolution = CaptureConfiguration::Resolution;
// 60 fps on a 60 Hz display is more than the 30 of the JPEG capture, so the feed needs its own. On
// a 30 Hz display the same setting is capped to 30, which the JPEG capture delivers. Retina calls
// for native resolution with H.264 but has no effect with VP8, which stays at logical size.
INSTANTIATE_TEST_SUITE_P(
    Configurations, WebRTCCaptureConfigurationTest,
    ::testing::Values(
        ConfigurationCase{"30 on 60 Hz", 30, false, WebRTCCodec::h264, 60, 30, false, Resolution::logical},
        ConfigurationCase{"60 on 60 Hz", 60, false, WebRTCCodec::h264, 60, 60, true, Resolution::logical},
        ConfigurationCase{"60 on 30 Hz", 60, false, WebRTCCodec::h264, 30, 30, false, Resolution::logical},
        ConfigurationCase{"Retina H264", 30, true, WebRTCCodec::h264, 60, 30, true, Resolution::native},
        ConfigurationCase{"Retina VP8", 30, true, WebRTCCodec::vp8, 60, 30, false, Resolution::logical}),
    [](const auto& info) {
      // "60 on 30 Hz" becomes "60on30Hz", so the cases stay distinct without their spaces.
      std::string name;
      for (char c : std::string(info.param.what))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });

// The viewers share one capture. It must outlive the first one to leave and end with the second,
// taking its registry entry and the display's video source with it.
TEST_F(WebRTCFeedTest, OneCapturePerDisplayFeedsEveryViewerAndGoesWithTheLast) {
  test::LogCapture logs;
  auto& made = make();
  start();
  auto alice = browser("device-1");
  auto bob = browser("device-2");
  watch(alice, virtual_);
  watch(bob, virtual_);
  refreshDisplay(virtual_);
  // The second reconcile finds the capture running and must not add another.
  refreshDisplay(virtual_);
  ASSERT_EQ(made.running().size(), 1u);
  // At 30 fps the JPEG configuration is used.
  EXPECT_EQ(made.running().at(virtual_).configuration.pixelFormat, media::PixelFormat::bgra);
  EXPECT_EQ(registry->entries().size(), 1u);
  EXPECT_TRUE(logs.contains("sending display " + virtual_.string() + " over WebRTC at 30 fps"));
  auto stream = runningStream();
  ASSERT_TRUE(stream);
  stream->deliverFrame();
  stream->deliverFrame();
  // Both senders must get both frames from the single stream.
  ASSERT_TRUE(waitFor([&] { return senderOf(alice)->frames().size() >= 2 && senderOf(bob)->frames().size() >= 2; }));

  // A reconcile that changes nothing acquires nothing and logs nothing.
  const auto lines = logs.lines().size();
  refreshDisplay(virtual_);
  EXPECT_EQ(logs.lines().size(), lines);

  unwatch(alice);
  refreshDisplay(virtual_);
  EXPECT_EQ(made.running().size(), 1u);
  unwatch(bob);
  refreshDisplay(virtual_);
  EXPECT_TRUE(made.running().empty());
  EXPECT_TRUE(registry->entries().empty());
  EXPECT_FALSE(made.redozo()->hasVideoSource(virtual_));
  EXPECT_TRUE(logs.contains("stopped sending display " + virtual_.string() + " over WebRTC"));
}

TEST_F(WebRTCFeedTest, AViewerWithAHigherFrameRateRaisesTheCaptureWhileItWatches) {
  auto& made = make();
  // Only the device "fast" gets 60 fps; the shared setting stays at 30.
  made.setViewerLimits(60, std::nullopt, "fast", "Fast browser");
  start();
  auto slow = browser("slow");
  watch(slow, virtual_);
  refreshDisplay(virtual_);
  EXPECT_EQ(made.running().at(virtual_).configuration.frameRate, 30);
  auto fast = browser("fast");
  watch(fast, virtual_);
  refreshDisplay(virtual_);
  // Wanting 60 on a 60 Hz display rules out the JPEG capture, so the running one changes its rate
  // and its pixel format together.
  EXPECT_EQ(made.deviceFrameRates().at(virtual_), 60);
  EXPECT_EQ(made.running().at(virtual_).configuration.frameRate, 60);
  EXPECT_EQ(made.running().at(virtual_).configuration.pixelFormat, media::PixelFormat::nv12);
  // The faster capture takes the place of the slower one; two entries would mean that the display
  // is captured twice.
  EXPECT_EQ(registry->entries().size(), 1u);
  unwatch(fast);
  refreshDisplay(virtual_);
  // The display has an entry here only while a watching viewer's own limit asks for more, so it
  // must go when that viewer leaves.
  EXPECT_FALSE(made.deviceFrameRates().contains(virtual_));
  EXPECT_EQ(made.running().at(virtual_).configuration.frameRate, 30);
  EXPECT_EQ(registry->entries().size(), 1u);
}

// A display whose capture cannot start for WebRTC (here one the list offers but the display layer does not know):
// its WebRTC viewer is told and no longer watches, rather than wait for a picture that will not come.
TEST_F(WebRTCFeedTest, AViewerOfADisplayThatCannotBeCapturedIsToldAndStopsWatching) {
  const Uuid ghost = *Uuid::parse("44444444-4444-4444-8444-444444444444");
  auto& made = make();
  start();
  auto viewer = browser("device-1");
  // Only the server's list gets the extra display. That is enough for the watch to be accepted and
  // a peer to be made; the failure comes later, when the capture is tried.
  onServer([&] {
    auto displays = offered();
    displays.push_back({ghost, "Ghost", 800, 600, false, true, false, false});
    server->setOfferedDisplays(displays);
  });
  watch(viewer, ghost);
  ASSERT_TRUE(waitFor([&] { return made.redozo()->peer(viewer.id()) != nullptr; }));
  test::LogCapture logs;
  refreshDisplay(ghost);
  EXPECT_TRUE(logs.contains("could not capture " + ghost.string() + " for WebRTC"));
  // watch() cleared the transport, so this error was sent by the reconcile and not in reply to the
  // watch.
  ASSERT_TRUE(viewer.transport->last<ServerMessage::Error>());
  EXPECT_EQ(viewer.transport->last<ServerMessage::Error>()->reason, "display unavailable");
  // Only a bool leaves the server's executor, so the client entry is not touched from the test's
  // thread.
  EXPECT_FALSE(onServer([&] { return server->client(viewer.id())->summary.watching.has_value(); }));
  EXPECT_FALSE(made.redozo()->peer(viewer.id()));
  EXPECT_TRUE(made.running().empty());
  EXPECT_TRUE(registry->entries().empty());
}

// The reconcile saw a viewer when it began, but nobody is left when the capture is ready. The
// capture and its registry entry must then be given up rather than kept for an empty display.
TEST_F(WebRTCFeedTest, TheLastViewerLeavingWhileTheCaptureStartsReleasesIt) {
  auto& made = make();
  start();
  auto viewer = browser("device-1");
  watch(viewer, virtual_);
  // Holding the starts opens the gap in which the viewer can leave.
  service.holdStarts();
  // Started without waiting for it: run() would wait for a start that is only let go further down.
  auto done = test::startTask(environment.mainActor(), made.refreshDisplay(virtual_));
  settle();
  unwatch(viewer);
  service.letStartsGo();
  ASSERT_TRUE(waitFor([&] { return *done; }));
  settle();
  EXPECT_TRUE(made.running().empty());
  EXPECT_TRUE(registry->entries().empty());
}

// A reconcile that counted no viewers before a new one arrived must not leave the newcomer on a source that
// nothing feeds: it counts again where the offers are made before it stops anything.
TEST_F(WebRTCFeedTest, AStaleReconcileKeepsTheSourceANewViewerWasOfferedOn) {
  auto& made = make();
  start();
  auto alice = browser("alice");
  auto bob = browser("bob");
  watch(alice, virtual_);
  refreshDisplay(virtual_);
  ASSERT_EQ(made.running().size(), 1u);
  unwatch(alice);
  settle();

  // The reconcile of Alice's leaving counts no viewers...
  auto done = test::startTask(environment.mainActor(), made.refreshDisplay(virtual_));
  // A single handler is run, so the reconcile gets no further than sending its count to the
  // server.
  environment.mainActor().ioContext().run_one();
  // Its count on the server's strand is made; its way back waits for the main actor.
  test::runOn(server->executor(), [] { return 0; });
  // ...then Bob starts watching before it goes on (the main actor stands still meanwhile); his peer is offered on
  // the display's source.
  auto watched = asio::co_spawn(server->executor(), server->watch(bob.id(), virtual_), asio::use_future);
  ASSERT_EQ(watched.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(senderOf(bob));
  // Now the main actor runs again and the reconcile resumes with its outdated count of zero.
  ASSERT_TRUE(waitFor([&] { return *done; }));
  settle();

  ASSERT_EQ(made.running().size(), 1u);
  auto stream = runningStream();
  ASSERT_TRUE(stream);
  // A running capture alone does not prove enough; the frame must reach Bob's sender through the
  // source his peer was offered on.
  stream->deliverFrame();
  EXPECT_TRUE(waitFor([&] { return !senderOf(bob)->frames().empty(); }));
}

}  // namespace
}  // namespace jx
