/*
 * Checks how one viewer's connection is negotiated, limited, measured and closed, against a fake
 * engine that records what it is asked to do. The first two parts need no peer: answer texts go
 * through negotiatedCodec, and statistics reports through describeStatistics, whose returned
 * sample is handed to the next call so that rates can be worked out. The fixture then builds peers
 * on a fake factory. Its tests set refusal flags on the factory before creation or on the
 * connection afterwards, and read the outcome from the recorded connection, the sent signals and
 * the log. Time moves only when a test advances the clock.
 */
#include "webrtc/WebRTCPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes/FakePeerConnection.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::FakePeerConnection;

// An SDP answer and the one-line summary expected from it.
struct CodecCase {
  std::string answer;
  std::string summary;
  // Without the ";" of the parameters: the list of cases is read as a CMake list.
  friend void PrintTo(const CodecCase& c, std::ostream* os) {
    // Works on a copy, so the comparison in the test still sees the real summary with its
    // semicolons.
    std::string shown = c.summary;
    std::replace(shown.begin(), shown.end(), ';', ' ');
    *os << shown;
  }
};

class NegotiatedCodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(NegotiatedCodecTest, SummarisesTheFirstVideoPayload) {
  EXPECT_EQ(WebRTCPeer::negotiatedCodec(GetParam().answer), GetParam().summary);
}

// The first payload number on the video line decides. In the third case that is 102, so the fmtp
// line for 96 adds nothing to "H264/90000". A number without an rtpmap is reported as such, port 0
// or an empty payload list counts as rejected, and an answer without a video line gives "no
// video".
INSTANTIATE_TEST_SUITE_P(
    Answers, NegotiatedCodecTest,
    ::testing::Values(
        CodecCase{"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\n"
                  "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
                  "H264/90000 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
        CodecCase{"m=video 9 RTP 96\na=rtpmap:96 VP8/90000\n", "VP8/90000"},
        // Spaces and tabs around lines, empty lines and a later fmtp of another payload.
        CodecCase{"\n  m=video  9 RTP 102 96 \t\n\n\ta=rtpmap:102 H264/90000 \na=fmtp:96 apt=102\n", "H264/90000"},
        CodecCase{"m=video 9 RTP 101\na=rtpmap:96 VP8/90000\n", "payload type 101"},
        CodecCase{"m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n", "rejected"},
        CodecCase{"m=video 9 RTP\r\n", "rejected"}, CodecCase{"v=0\r\nm=audio 9 RTP 111\r\n", "no video"},
        CodecCase{"", "no video"}));

rtc::Statistics object(std::string type, std::map<std::string, rtc::Statistics::Value> values) {
  // Braces evaluate from left to right, so the id is built from type before type is moved away.
  // Swapping the two would leave the id with a moved-from string.
  return {type + "-id", std::move(type), std::move(values)};
}

TEST(WebRTCPeerStatisticsTest, TheLineFromEachKindOfObject) {
  const Clock::TimePoint start{10s};
  rtc::StatisticsReport report{{
      object("candidate-pair", {{"availableOutgoingBitrate", 7'500'000.0}}),
      object("outbound-rtp",
             {{"bytesSent", 2'500'000.0}, {"framesEncoded", 600.0}, {"keyFramesEncoded", 2.0}, {"framesSent", 598.0},
              {"pliCount", 1.0}, {"firCount", 0.0}, {"nackCount", 4.0}, {"targetBitrate", 8'000'000.0},
              {"qualityLimitationReason", std::string("none")}, {"frameWidth", 1920.0}, {"frameHeight", 1080.0},
              {"encoderImplementation", std::string("libx264 low latency")}}),
      object("remote-inbound-rtp", {{"packetsLost", 3.0}, {"roundTripTime", 0.0125}}),
      object("codec", {{"mimeType", std::string("video/H264")}}),
  }};
  // Without an earlier sample there is nothing to take a difference from, so the line has no
  // "sending" part. Units are converted on the way: 7,500,000 bit/s becomes 7.5 Mbit/s, and a
  // round trip of 0.0125 s is shown as 12 ms.
  auto [first, sample] = WebRTCPeer::describeStatistics(report, std::nullopt, start);
  EXPECT_EQ(first,
            "link estimate 7.5 Mbit/s; encoded 600 (2 key), sent 598 frames, pli 1 fir 0 nack 4, target 8.0 Mbit/s, "
            "limit none 1920x1080 libx264 low latency; viewer reports lost 3, rtt 12 ms");
  // The sample keeps this report's counters for the next call.
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->framesEncoded, 600);

  // Ten seconds later: 1,250,000 more bytes and 300 more frames.
  report.statistics[1].values["bytesSent"] = 3'750'000.0;
  report.statistics[1].values["framesEncoded"] = 900.0;
  // The rates are differences over the time between samples: 1,250,000 bytes * 8 / 10 s = 1.0
  // Mbit/s, and (900 - 600) / 10 s = 30 fps. The total of encoded frames is still the running
  // count.
  auto [second, next] = WebRTCPeer::describeStatistics(report, sample, start + 10s);
  EXPECT_TRUE(second.starts_with("sending 1.0 Mbit/s at 30 fps, link estimate 7.5 Mbit/s; encoded 900")) << second;

  // Figures the engine does not give are left out; without an outbound stream there is only that.
  rtc::StatisticsReport sparse{{object("outbound-rtp", {{"bytesSent", 10.0}})}};
  // A byte count alone gives no text, since without an earlier sample it cannot become a rate.
  EXPECT_EQ(WebRTCPeer::describeStatistics(sparse, std::nullopt, start).first, "");
  sparse.statistics[0].values["framesEncoded"] = 5.0;
  EXPECT_EQ(WebRTCPeer::describeStatistics(sparse, std::nullopt, start).first, "encoded 5");
  // An earlier sample is passed in but not handed on: once the outbound stream is missing, the
  // next report has to start afresh.
  auto [none, noSample] = WebRTCPeer::describeStatistics({{object("codec", {})}}, sample, start);
  EXPECT_EQ(none, "no outbound stream yet");
  EXPECT_FALSE(noSample);
}

// Builds what a peer needs, in declaration order: the track needs the source, and both come from
// the factory. The track stands for a 30 fps feed, as its name ends in "-30".
class WebRTCPeerTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  Environment& env = environment.env();
  test::FakePeerConnectionFactory factory;
  std::shared_ptr<rtc::VideoSource> source = factory.videoSource(true);
  std::shared_ptr<rtc::VideoTrack> track = factory.videoTrack(source, "jx-D-30");
  Uuid client = Uuid::random(env.random);
  Uuid display = Uuid::random(env.random);
  // Guards sent, which the send function fills.
  std::mutex mutex;
  std::vector<WebRTCSignal> sent;

  WebRTCPeer::Send send() {
    // Captures the fixture itself, so a peer must not send after the fixture is gone. The tests
    // keep their peers in locals, which end earlier.
    return [this](const WebRTCSignal& signal) {
      std::lock_guard lock(mutex);
      sent.push_back(signal);
    };
  }
  // Gives an empty pointer when the engine refuses the connection or its transceiver, so tests
  // that use the peer rely on creation having worked.
  std::shared_ptr<WebRTCPeer> make(WebRTCRedozoSettings settings = {}) {
    return WebRTCPeer::create(env, client, display, track, factory, settings, send());
  }
};

TEST_F(WebRTCPeerTest, CreationSetsBoundsEncodingsCodecsAndTheExtension) {
  WebRTCRedozoSettings settings;
  settings.codec = WebRTCCodec::h264;
  settings.minBitrate = 2'000'000;
  settings.startBitrate = 3'000'000;
  // Deliberately below both the minimum and the start, to force the clamping checked further down.
  settings.maxBitrate = 1'500'000;
  settings.maxFrameRate = 60;
  settings.lowestLatency = true;
  auto peer = make(settings);
  ASSERT_TRUE(peer);
  auto connection = factory.last();
  EXPECT_EQ(factory.configurations.back().sdpSemantics, rtc::SdpSemantics::unifiedPlan);
  EXPECT_TRUE(factory.configurations.back().iceServers.empty());
  EXPECT_TRUE(connection->hasDelegate());
  // A maximum below the minimum and the start pulls both down.
  ASSERT_EQ(connection->bounds.size(), 1u);
  // The order is minimum, start, maximum. With 2,000,000, 3,000,000 and 1,500,000 asked for, all
  // three end at 1,500,000.
  EXPECT_EQ(connection->bounds[0], (FakePeerConnection::Bounds{1'500'000, 1'500'000, 1'500'000}));
  auto transceiver = connection->transceiver();
  EXPECT_EQ(transceiver->init.direction, rtc::RtpTransceiverDirection::sendOnly);
  EXPECT_EQ(transceiver->init.streamIds, std::vector<std::string>{"jx"});
  const auto parameters = transceiver->fakeRedozo->parameters();
  ASSERT_EQ(parameters.encodings.size(), 1u);
  // The encoding gets the clamped bitrates too, not just the connection as a whole.
  EXPECT_EQ(parameters.encodings[0], (rtc::RtpEncodingParameters{1'500'000, 1'500'000, 60.0}));
  EXPECT_EQ(parameters.degradationPreference, rtc::DegradationPreference::maintainResolution);
  std::vector<std::string> names;
  for (const auto& codec : transceiver->preferences) names.push_back(codec.name);
  // The chosen codec is not moved to the front: rtx comes before H264 here but after VP8 below.
  // Both results fit one list of VP8, rtx, H264, red, ulpfec that is filtered without reordering.
  EXPECT_EQ(names, (std::vector<std::string>{"rtx", "H264", "red", "ulpfec"}));
  EXPECT_EQ(transceiver->extensions[0].direction, rtc::RtpTransceiverDirection::sendRecv);
  EXPECT_EQ(transceiver->extensions[1].direction, rtc::RtpTransceiverDirection::sendRecv);

  settings.codec = WebRTCCodec::vp8;
  settings.lowestLatency = false;
  // The peer is not kept. The checks that follow read the connection recorded by the factory,
  // which outlasts it.
  ASSERT_TRUE(make(settings));
  names.clear();
  for (const auto& codec : factory.last()->transceiver()->preferences) names.push_back(codec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VP8", "rtx", "red", "ulpfec"}));
  // Only the playout-delay entry changes.
  EXPECT_EQ(factory.last()->transceiver()->extensions[0].direction, rtc::RtpTransceiverDirection::sendRecv);
  EXPECT_EQ(factory.last()->transceiver()->extensions[1].direction, rtc::RtpTransceiverDirection::stopped);
}

// Losing the connection or the transceiver means no peer, while rejected codec preferences are
// only logged.
TEST_F(WebRTCPeerTest, RefusalsOfTheEngine) {
  test::LogCapture logs;
  factory.refuse = true;
  EXPECT_FALSE(make());
  factory.refuse = false;
  factory.refuseTransceiver = true;
  // Here the connection already exists when creation fails, so it has to be closed and its
  // delegate removed before the empty result is returned.
  EXPECT_FALSE(make());
  EXPECT_TRUE(factory.last()->closed);
  EXPECT_FALSE(factory.last()->hasDelegate());
  factory.refuseTransceiver = false;
  factory.rejectPreferences = true;
  // Still a usable peer: without accepted preferences the engine offers all its codecs.
  EXPECT_TRUE(make());
  EXPECT_TRUE(logs.contains("codec preferences rejected, offering everything: refused"));
}

// Follows one exchange in both directions, then makes the engine refuse an answer and fail an
// offer. Both failures end as log lines.
TEST_F(WebRTCPeerTest, OfferAnswerAndCandidates) {
  test::LogCapture logs;
  auto peer = make();
  auto connection = factory.last();
  peer->makeOffer();
  ASSERT_TRUE(connection->local);
  EXPECT_EQ(connection->local->sdp, "v=0 offer of 1");
  connection->generate({"candidate:1 1 udp 2 127.0.0.1 5000 typ host", 0, "video0"});
  // An offer from the viewer has no effect, as this side is the one that offers. It is neither
  // applied nor answered, which is why just two signals are counted below.
  peer->receive(WebRTCSignal{WebRTCSignal::Offer{"ignored"}});
  peer->receive(WebRTCSignal{WebRTCSignal::Answer{"m=video 9 RTP 102\na=rtpmap:102 H264/90000\n"}});
  peer->receive(WebRTCSignal{WebRTCSignal::Candidate{{"candidate:2 1 udp 2 127.0.0.1 6000 typ host", std::nullopt, std::nullopt}}});
  {
    // The block frees the mutex before the peer is used again. The send function takes the same
    // mutex, which cannot be locked twice by one thread.
    std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], WebRTCSignal{WebRTCSignal::Offer{"v=0 offer of 1"}});
    // The engine's candidate has the index before the mid, the signal has the mid before the
    // index. The values must swap places, not just be copied in order.
    EXPECT_EQ(sent[1], (WebRTCSignal{WebRTCSignal::Candidate{{"candidate:1 1 udp 2 127.0.0.1 5000 typ host", "video0", 0}}}));
  }
  ASSERT_TRUE(connection->remote);
  EXPECT_EQ(connection->remote->type, rtc::SessionDescription::Type::answer);
  // A candidate without an m-line index is added with index 0.
  ASSERT_EQ(connection->candidates.size(), 1u);
  EXPECT_EQ(connection->candidates[0], (rtc::IceCandidate{"candidate:2 1 udp 2 127.0.0.1 6000 typ host", 0, std::nullopt}));
  // The codec in the log is read from the answer: payload 102 maps to H264/90000.
  EXPECT_TRUE(logs.contains(client.string() + " negotiated H264/90000"));

  connection->rejectAnswer = true;
  peer->receive(WebRTCSignal{WebRTCSignal::Answer{"x"}});
  EXPECT_TRUE(logs.contains("answer rejected: bad answer"));
  connection->failOffer = true;
  peer->makeOffer();
  EXPECT_TRUE(logs.contains("offer failed: no description"));
}

// Changes limits on a running peer, where the sender and its connection must stay the same and no
// new offer is made.
TEST_F(WebRTCPeerTest, LiveFrameRateAndBitrate) {
  auto peer = make();
  auto connection = factory.last();
  auto redozo = connection->transceiver()->fakeRedozo;
  // Creation sets parameters as well, so later changes are counted from here.
  const int changes = redozo->parameterChanges();
  // The same track: only the encodings change.
  peer->applyFrameRate(15, track);
  EXPECT_EQ(redozo->parameters().encodings[0].maxFramerate, 15.0);
  EXPECT_EQ(redozo->track(), track);
  // Still 1 after the call, so passing the current track again does not set it a second time.
  EXPECT_EQ(redozo->trackChanges(), 1);
  // Another feed's track is swapped in without renegotiating.
  auto sixty = factory.videoTrack(factory.videoSource(true), "jx-D-60");
  peer->applyFrameRate(60, sixty);
  EXPECT_EQ(redozo->track(), sixty);
  EXPECT_EQ(peer->encodingValue(WebRTCPeer::EncodingValue::maxFrameRate), 60);

  WebRTCRedozoSettings settings;
  settings.minBitrate = 2'000'000;
  settings.maxBitrate = 25'000'000;
  // The flag decides whether a start bitrate goes with the new bounds. With true the start is the
  // new maximum, so the estimate can jump to 25,000,000; with false it is left out, as bounds[2]
  // shows.
  peer->applyBitrate(settings, true);
  settings.maxBitrate = 1'000'000;
  peer->applyBitrate(settings, false);
  EXPECT_EQ(redozo->parameters().encodings[0].maxBitrateBps, 1'000'000);
  EXPECT_EQ(redozo->parameters().encodings[0].minBitrateBps, 1'000'000);
  // Two frame rate changes and two bitrate changes, one parameter update for each.
  EXPECT_EQ(redozo->parameterChanges(), changes + 4);
  ASSERT_EQ(connection->bounds.size(), 3u);
  EXPECT_EQ(connection->bounds[1], (FakePeerConnection::Bounds{2'000'000, 25'000'000, 25'000'000}));
  // The maximum of 1,000,000 is below the minimum of 2,000,000 and pulls it down, as at creation.
  EXPECT_EQ(connection->bounds[2], (FakePeerConnection::Bounds{1'000'000, std::nullopt, 1'000'000}));
  EXPECT_EQ(peer->encodingValue(WebRTCPeer::EncodingValue::maxBitrate), 1'000'000);
}

TEST_F(WebRTCPeerTest, AStatisticsLineEveryTenSecondsUntilClosed) {
  test::LogCapture logs;
  auto peer = make();
  auto connection = factory.last();
  // Counted while the timer of the first round is pending, so reaching this number again shows
  // that the next round is armed.
  const auto armed = environment.clock().pendingTimers();
  environment.clock().advance(9s);
  EXPECT_EQ(connection->statisticsRequests, 0);
  // The next timer is armed only once the report has been logged; time may move on only after that.
  auto waitForRound = [&](int count, std::string_view line) {
    // Waits in order for the request, the log line and the new timer, and stops at the first that
    // fails to come within 5 seconds. Without the last step the clock could jump 10 seconds while
    // no timer is pending, and that round would be lost.
    return environment.mainActor().runUntil(
               [&] {
                 std::lock_guard lock(connection->mutex);
                 return connection->statisticsRequests >= count;
               },
               5s) &&
           logs.waitFor(line, 5s) &&
           environment.mainActor().runUntil([&] { return environment.clock().pendingTimers() >= armed; }, 5s);
  };
  // Completes the ten seconds: 9 s brought no request, 9 s + 1 s brings the first.
  environment.clock().advance(1s);
  ASSERT_TRUE(waitForRound(1, client.string() + " no outbound stream yet"));
  {
    // The report is replaced under the connection's own mutex, since a statistics request may read
    // it from another thread.
    std::lock_guard lock(connection->mutex);
    connection->report = {{object("outbound-rtp", {{"bytesSent", 1000.0}, {"framesEncoded", 10.0}})}};
  }
  environment.clock().advance(10s);
  // The round before had no outbound stream and so left no sample, hence no rate in this line
  // either.
  ASSERT_TRUE(waitForRound(2, client.string() + " encoded 10"));

  peer->close();
  EXPECT_TRUE(connection->closed);
  EXPECT_FALSE(connection->hasDelegate());
  // Taken after close, so that lines logged by closing itself do not count.
  const auto lines = logs.lines().size();
  environment.clock().advance(60s);
  // The condition is never true, so this simply runs the actor for 50 ms and gives a stray round
  // the chance to show. Sixty seconds would have been enough for six.
  environment.mainActor().runUntil([] { return false; }, 50ms);
  EXPECT_EQ(connection->statisticsRequests, 2);
  EXPECT_EQ(logs.lines().size(), lines);
}

}  // namespace
}  // namespace jx
