// Our peer on GStreamer's webrtcbin against Debian's headless Chromium on loopback, in a private network namespace:
// they negotiate, Chromium decodes our H.264 and VP8, and a closed peer logs no more statistics.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "support/media/SyntheticPictures.h"
#include "webrtc/WebRTCRedozo.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// A page that answers one offer, plays the video and collects its own candidates.
constexpr const char* kReceiverScript = R"JS(
window.peer = {
  pc: null, candidates: [], pending: [], remoteSet: false, streamId: null,
  async answer(sdp) {
    const pc = this.pc = new RTCPeerConnection();
    pc.onicecandidate = (e) => { if (e.candidate) this.candidates.push({candidate: e.candidate.candidate,
      sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex}); };
    pc.ontrack = (e) => {
      this.streamId = e.streams[0] ? e.streams[0].id : null;
      const video = document.createElement('video');
      video.muted = true; video.autoplay = true; video.playsInline = true;
      video.srcObject = e.streams[0] || new MediaStream([e.track]);
      document.body.appendChild(video);
      video.play().catch(() => {});
    };
    await pc.setRemoteDescription({type: 'offer', sdp});
    this.remoteSet = true;
    for (const c of this.pending) await pc.addIceCandidate(c);
    this.pending = [];
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    return answer.sdp;
  },
  async candidate(c) {
    if (!this.remoteSet) { this.pending.push(c); return; }
    await this.pc.addIceCandidate(c);
  },
  takeCandidates() { const c = this.candidates; this.candidates = []; return c; },
  async inbound() {
    if (!this.pc) return null;
    const stats = await this.pc.getStats();
    let found = null;
    stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') found = s; });
    return found && {streamId: this.streamId, framesDecoded: found.framesDecoded || 0, codecId: found.codecId || '',
                     width: found.frameWidth || 0, keyFramesDecoded: found.keyFramesDecoded || 0,
                     mime: (stats.get(found.codecId) || {}).mimeType || ''};
  },
};
true
)JS";

// Turns text into a quoted literal that can be pasted into a script. An SDP is full of line
// breaks, which would end a plain JavaScript string; JSON writes them as \r\n escapes, and the
// quotes inside are escaped too.
std::string jsString(const std::string& text) {
  return json::Json(text).dump();
}

// Signals our peer sends, in order, for the test thread to hand to the page. Shared with the send function, which
// the engine's threads may still be calling when the test ends.
struct Outbox : std::enable_shared_from_this<Outbox> {
  // Guards `signals`, which the engine's threads fill and the test thread empties.
  std::mutex mutex;
  std::deque<WebRTCSignal> signals;
  // The returned function holds a shared pointer to the outbox, so the object must itself be owned
  // by one; shared_from_this() throws otherwise.
  WebRTCRedozo::Send send() {
    return [self = shared_from_this()](const WebRTCSignal& signal) {
      std::lock_guard lock(self->mutex);
      self->signals.push_back(signal);
    };
  }
  // Returns at once, with nullopt when no signal waits. The signal is moved out under the lock, so
  // the slow call into the page happens without it and does not hold up the engine's threads.
  std::optional<WebRTCSignal> take() {
    std::lock_guard lock(mutex);
    if (signals.empty()) return std::nullopt;
    auto signal = std::move(signals.front());
    signals.pop_front();
    return signal;
  }
};

// Pushes changing 1280x720 pictures at 30 fps into a display's source until stopped.
class Feeder {
 public:
  // The pictures are made before the thread starts, so the loop only has to push them. The 15
  // pictures repeat about every half second (15 x 33 ms = 495 ms), and neighbours differ, so the
  // encoder always has changes to send.
  explicit Feeder(std::shared_ptr<WebRTCVideoSource> source) : source_(std::move(source)) {
    for (int i = 0; i < 15; ++i) pictures_.push_back(test::syntheticPicture(i, 1280, 720));
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        source_->push(pictures_[static_cast<std::size_t>(i) % pictures_.size()], std::chrono::steady_clock::now());
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  // The thread must be joined, since destroying a running std::thread ends the program. It sees
  // the flag after at most one pause of 33 ms and the push in progress.
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<WebRTCVideoSource> source_;
  std::vector<media::PixelBufferRef> pictures_;
  // Atomic because the destructor sets it on one thread while the loop reads it on another.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The parameter is the codec, so the whole exchange runs once for each. There is one client and
// one display, both with random ids.
class WebRTCLoopbackTest : public ::testing::TestWithParam<WebRTCCodec> {
 protected:
  test::TestEnvironment environment;
  Environment& env = environment.env();
  Uuid client = Uuid::random(env.random);
  Uuid display = Uuid::random(env.random);
};

TEST_P(WebRTCLoopbackTest, ChromiumNegotiatesAndDecodesOurStream) {
  // In the outer process this runs the test again inside the private network and returns that
  // run's result, which is all there is left to check. The inner run gets nothing back and goes on
  // with the real test.
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  const WebRTCCodec codec = GetParam();
  // Set up before the redozo so that the negotiation lines checked further down are caught.
  test::LogCapture logs;
  WebRTCRedozoSettings settings;
  settings.codec = codec;
  settings.lowestLatency = true;
  auto redozo = WebRTCRedozo::create(env, settings);
  auto source = redozo->videoSource(display);
  ASSERT_TRUE(source) << "the WebRTC engine did not start (GStreamer's webrtcbin, nice and srtp plugins)";
  // Declared after the redozo and the source, so it is destroyed first: pushing has stopped before
  // they go, also when an ASSERT leaves the test early.
  Feeder feeder(source);

  test::TempFolder profile;
  test::Chromium::Options options;
  // Chromium normally leaves loopback out of its candidates and hides local addresses behind mDNS
  // names, which would have to be resolved in this network. The last flag lets the video play
  // without a click.
  options.extraFlags = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                        "--autoplay-policy=no-user-gesture-required"};
  test::Chromium chromium(profile.path(), options);
  auto browser = test::DevTools::attach(chromium);
  ASSERT_TRUE(browser) << chromium.log();
  // The script ends in the expression `true`, so this result shows that it ran to its end.
  ASSERT_EQ(browser->evaluate(kReceiverScript), true);

  auto outbox = std::make_shared<Outbox>();
  redozo->offer(client, display, std::nullopt, outbox->send());
  bool answered = false;
  // One real-time limit for the whole exchange; the tighter limit on decoding is checked after the
  // loop.
  const auto connectedBy = std::chrono::steady_clock::now() + 20s;
  std::optional<std::chrono::steady_clock::time_point> answeredAt, decoded30At;
  json::Json inbound;
  // A single thread plays the signaling server by polling. Each round hands our signals to the
  // page, brings the page's candidates back and then looks at the video statistics.
  while (std::chrono::steady_clock::now() < connectedBy) {
    while (auto signal = outbox->take()) {
      if (auto* offer = std::get_if<WebRTCSignal::Offer>(&signal->value)) {
        EXPECT_FALSE(answered) << "a second offer";
        auto answer = browser->evaluate("window.peer.answer(" + jsString(offer->sdp) + ")");
        ASSERT_TRUE(answer.is_string()) << answer.dump();
        // The answer is applied before this round fetches the page's candidates. Chromium gathers
        // those only after setLocalDescription() inside answer(), so the redozo never gets one
        // ahead of the answer.
        redozo->receive(WebRTCSignal{WebRTCSignal::Answer{answer.get<std::string>()}}, client);
        answered = true;
        answeredAt = std::chrono::steady_clock::now();
      } else if (auto* candidate = std::get_if<WebRTCSignal::Candidate>(&signal->value)) {
        // Candidates come only after the offer.
        EXPECT_TRUE(answered) << "a candidate before the offer";
        browser->evaluate("window.peer.candidate(" + candidate->candidate.toJson().dump() + ")");
      }
    }
    // The page empties its list when asked, so each candidate is handed over once.
    for (const auto& item : browser->evaluate("window.peer.takeCandidates()")) {
      auto candidate = JXProtocol::ICECandidate::fromJson(item);
      ASSERT_TRUE(candidate) << item.dump();
      redozo->receive(WebRTCSignal{WebRTCSignal::Candidate{*candidate}}, client);
    }
    inbound = browser->evaluate("window.peer.inbound()");
    // The result is null until the page has an inbound video stream, so its type is checked before
    // the count is read. At 30 fps, 30 frames are about one second of video.
    if (inbound.is_object() && inbound["framesDecoded"].get<double>() >= 30) {
      decoded30At = std::chrono::steady_clock::now();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Reached by success and by timeout alike. The first check separates a stream that never arrived
  // from one that arrived but decoded too few frames.
  ASSERT_TRUE(inbound.is_object()) << "no inbound video; " << chromium.log();
  ASSERT_TRUE(answeredAt && decoded30At) << inbound.dump();
  EXPECT_LE(*decoded30At - *answeredAt, 10s) << "30 frames took longer than 10 s to decode";
  std::cout << "30 frames decoded "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*decoded30At - *answeredAt).count()
            << " ms after the answer" << std::endl;
  // The full width shows that the pictures were not scaled down on the way.
  EXPECT_EQ(inbound["width"].get<double>(), 1280) << inbound.dump();
  const std::string mime = codec == WebRTCCodec::h264 ? "video/H264" : "video/VP8";
  EXPECT_EQ(inbound["mime"], mime) << inbound.dump();
  EXPECT_EQ(inbound["streamId"], "jx") << inbound.dump();
  EXPECT_TRUE(logs.contains(client.string() + " negotiated " + std::string(sdpName(codec)) + "/90000"));
  EXPECT_TRUE(logs.contains(client.string() + " connection state 2"));

  // Every 10 seconds a statistics line; none once the peer is closed.
  auto statisticsLines = [&] {
    std::vector<std::string> found;
    for (const auto& line : logs.lines())
      if (line.find(client.string() + " ") != std::string::npos && line.find(" encoded ") != std::string::npos)
        found.push_back(line);
    return found;
  };
  // The statistics follow the test environment's clock, so moving it by 10 seconds makes exactly
  // one line due. The line may come from another thread, which is why the wait below uses real
  // time.
  environment.clock().advance(10s);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (statisticsLines().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(statisticsLines().size(), 1u);
  std::cout << statisticsLines().front() << std::endl;

  redozo->closePeer(client);
  EXPECT_EQ(redozo->peerCount(), 0u);
  // Counted after the close, so lines about the closing itself are not held against the peer.
  const auto linesBefore = logs.lines().size();
  // Thirty seconds would be enough for three more statistics lines if the timer still ran.
  environment.clock().advance(30s);
  std::this_thread::sleep_for(1s);  // room for a statistics line about the closed peer, which must not come, to show
  // Other log lines are allowed, as long as none names the closed client. The log is read again in
  // each round because it may still grow.
  for (std::size_t i = linesBefore; i < logs.lines().size(); ++i)
    EXPECT_EQ(logs.lines()[i].find(client.string() + " "), std::string::npos) << logs.lines()[i];
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebRTCLoopbackTest, ::testing::Values(WebRTCCodec::h264, WebRTCCodec::vp8),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

}  // namespace
}  // namespace jx
