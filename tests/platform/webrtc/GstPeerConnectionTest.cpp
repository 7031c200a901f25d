// The WebRTC layer's peer connection against a plain webrtcbin that answers and receives, in one process on loopback:
// frames flow once connected, a key-frame request of the receiver (an RTCP PLI) makes the next frame a key frame,
// and the statistics carry the layer's own figures.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/webrtc/PeerConnection.h"
#include "support/Chromium.h"
#include "support/media/SyntheticPictures.h"

namespace jx::rtc {
namespace {

using namespace std::chrono_literals;

// A receive-only webrtcbin in a pipeline of its own, counting the RTP packets it gets.
class Answerer {
 public:
  Answerer() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    // The bin takes over the element's floating reference, so webrtc_ is only borrowed and the
    // destructor releases the pipeline alone.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(ice);
    // The handlers are connected before the pipeline starts so that no pad or candidate is missed.
    // They get a raw pointer to this object, which therefore must stay where it is while the
    // pipeline runs.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Answerer() {
    // Stopping first ends the streaming threads, whose callbacks use the mutex and the members of
    // this object.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  // Takes the offer through webrtcbin's fixed order: remote description, answer, local
  // description. Each of the first two steps is waited for, since an answer can only be created
  // from an offer already applied.
  std::string answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    // The description takes ownership of the parsed message, so freeing the description frees
    // both.
    auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(description);
    GstPromise* created = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, created);
    gst_promise_wait(created);
    GstWebRTCSessionDescription* answer = nullptr;
    // The reply belongs to the promise, but the answer taken out of it is a copy, so it outlives
    // the promise and is freed separately.
    gst_structure_get(gst_promise_get_reply(created), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(created);
    // Applying the local description starts candidate gathering; the results arrive later through
    // onCandidate, so the returned text does not wait for them.
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string result = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return result;
  }

  void addCandidate(const IceCandidate& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(candidate.sdpMLineIndex), candidate.sdp.c_str());
  }
  std::vector<IceCandidate> takeCandidates() {
    std::lock_guard lock(mutex_);
    // Swapping in an empty list under the lock hands out each candidate once.
    return std::exchange(candidates_, {});
  }
  int packets() const { return packets_; }
  // Asks the sender for a key frame, as a decoder that lost one does: an RTCP PLI.
  void requestKeyFrame() {
    std::lock_guard lock(mutex_);
    // The pad is known only after onPad has run, so this may be called only once media has
    // arrived.
    ASSERT_TRUE(sourcePad_);
    gst_pad_send_event(sourcePad_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }

 private:
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Answerer*>(data);
    // Only source pads deliver received media. Each needs a sink linked to it, or the flow would
    // stop with a not-linked error.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without async the sink does not hold up a state change until its first buffer, and without
    // sync it drops packets at once instead of waiting for their timestamps.
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    // An element added to a running pipeline does not follow its state by itself; it has to be
    // running before the link lets data in.
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    // Nothing unpacks the stream before the sink, so each buffer counted here is one RTP packet.
    // This runs on a streaming thread, hence the atomic counter.
    gst_pad_add_probe(
        sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          static_cast<Answerer*>(data)->packets_ += 1;
          return GST_PAD_PROBE_OK;
        },
        self, nullptr);
    gst_object_unref(sinkPad);
    std::lock_guard lock(self->mutex_);
    self->sourcePad_ = pad;
  }
  static void onCandidate(GstElement*, guint mline, gchar* line, gpointer data) {
    auto* self = static_cast<Answerer*>(data);
    std::lock_guard lock(self->mutex_);
    self->candidates_.push_back({line, static_cast<int>(mline), std::nullopt});
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mutex_;
  std::vector<IceCandidate> candidates_;
  GstPad* sourcePad_ = nullptr;
  std::atomic<int> packets_ = 0;
};

// Collects what the connection reports from its own threads, so each access takes the mutex.
// connected() searches the whole history, and a later state does not hide that the connection was
// up once.
struct Recorder final : PeerConnectionDelegate {
  std::mutex mutex;
  std::vector<IceCandidate> candidates;
  std::vector<PeerConnectionState> states;
  void didGenerateIceCandidate(PeerConnection&, const IceCandidate& candidate) override {
    std::lock_guard lock(mutex);
    candidates.push_back(candidate);
  }
  void didChangeConnectionState(PeerConnection&, PeerConnectionState state) override {
    std::lock_guard lock(mutex);
    states.push_back(state);
  }
  bool connected() {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), PeerConnectionState::connected) != states.end();
  }
};

// Turns a completion callback into a blocking call: the callback stores its result with set() and
// the test thread picks it up in wait(), which gives nullopt after ten seconds instead of hanging.
template <class T>
struct Waited {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    // Notifying while the lock is held keeps the waiter from returning, and from destroying this
    // object on its stack, before the notification is done.
    done.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a set() that came before the wait as well as a spurious wake-up.
    done.wait_for(lock, 10s, [&] { return value.has_value(); });
    return value;
  }
};

double statistic(const StatisticsReport& report, std::string_view type, const std::string& key) {
  for (const auto& statistics : report.statistics)
    if (statistics.type == type)
      if (auto found = statistics.values.find(key); found != statistics.values.end())
        if (const double* number = std::get_if<double>(&found->second)) return *number;
  // A missing entry, or one that is not a double, gives -1, which no counter can have, so the
  // comparisons in the tests fail visibly.
  return -1;
}

TEST(GstPeerConnectionTest, FramesFlowOnceConnectedAndAPictureLossRequestGivesAKeyFrame) {
  // A value here is the outcome of a run in a separate network, and this process merely reports
  // it; without one, the body below runs here.
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ASSERT_TRUE(initializeSSL()) << "GStreamer's webrtcbin, nice or srtp plugins are missing";
  auto factory = makePeerConnectionFactory(std::make_shared<DefaultVideoEncoderFactory>());
  auto recorder = std::make_shared<Recorder>();
  auto connection = factory->peerConnection({}, {}, recorder);
  ASSERT_TRUE(connection);
  auto source = factory->videoSource(true);
  VideoCapturer capturer(source);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::sendOnly;
  init.streamIds = {"jx"};
  init.sendEncodings = {RtpEncodingParameters{4'000'000, 1'000'000, 30.0}};
  auto transceiver = connection->addTransceiver(factory->videoTrack(source, "jx-test-30"), init);
  ASSERT_TRUE(transceiver);
  std::vector<RtpCodecCapability> preferences;
  for (const auto& codec : factory->redozoCapabilities(MediaKind::video).codecs)
    if (codec.name != "H264") preferences.push_back(codec);
  EXPECT_FALSE(transceiver->setCodecPreferences(preferences));
  EXPECT_TRUE(transceiver->setCodecPreferences({}));
  // This call comes last, so its AV1-only list is what the offer is made from; the SDP text is
  // searched below for any H264 left over.
  EXPECT_TRUE(transceiver->setCodecPreferences({{"AV1", 90000, 45, {}}}));

  Waited<SessionDescription> offer;
  connection->offer({}, [&](std::optional<SessionDescription> description, std::optional<RTCError>) {
    // A failed assertion leaves only this lambda. The offer is then never set, and the wait below
    // fails after its ten seconds.
    ASSERT_TRUE(description);
    offer.set(*description);
  });
  ASSERT_TRUE(offer.wait());
  EXPECT_EQ(offer.value->sdp.find("H264/90000"), std::string::npos) << offer.value->sdp;
  Waited<bool> localSet;
  connection->setLocalDescription(*offer.value, [&](std::optional<RTCError> error) {
    // No candidate reaches the delegate before this completion.
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->candidates.empty());
    localSet.set(!error);
  });
  ASSERT_EQ(localSet.wait(), true);

  Answerer answerer;
  // The offer text dates from before the local description was set, so it holds no candidates; the
  // loop below passes them across in both directions.
  const std::string answer = answerer.answer(offer.value->sdp);
  Waited<bool> remoteSet;
  connection->setRemoteDescription({SessionDescription::Type::answer, answer},
                                   [&](std::optional<RTCError> error) { remoteSet.set(!error); });
  ASSERT_EQ(remoteSet.wait(), true);

  // Frames before the connection is up are not encoded; the newest goes out when it comes up.
  auto picture = [](int index) { return test::syntheticPicture(index, 320, 240); };
  auto push = [&](int index) {
    source->capturerDidCaptureVideoFrame(
        capturer, VideoFrame{picture(index), 0, std::chrono::steady_clock::now().time_since_epoch().count()});
  };
  push(0);
  const auto until = std::chrono::steady_clock::now() + 15s;
  // Every 20 ms the candidates found so far are exchanged, for at most 15 seconds.
  while (!recorder->connected() && std::chrono::steady_clock::now() < until) {
    std::vector<IceCandidate> ours;
    {
      // The list is emptied under the lock but delivered after its release, so the delegate is not
      // blocked meanwhile.
      std::lock_guard lock(recorder->mutex);
      ours = std::exchange(recorder->candidates, {});
    }
    for (const auto& candidate : ours) answerer.addCandidate(candidate);
    for (const auto& candidate : answerer.takeCandidates())
      connection->addIceCandidate(candidate, [](std::optional<RTCError> error) { EXPECT_FALSE(error); });
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(recorder->connected());
  auto statistics = [&] {
    Waited<StatisticsReport> report;
    connection->statistics([&](StatisticsReport r) { report.set(std::move(r)); });
    return report.wait().value_or(StatisticsReport{});
  };
  // Pictures at 30 a second until ten were encoded: a busy encoder skips some, as it should.
  StatisticsReport before;
  const auto flowing = std::chrono::steady_clock::now() + 15s;
  // Index 0 has been pushed already. The statistics are read after every tenth picture, so if none
  // is skipped the loop can end at index 10, after about a third of a second.
  for (int i = 1; std::chrono::steady_clock::now() < flowing; ++i) {
    push(i);
    std::this_thread::sleep_for(33ms);
    if (i % 10 == 0 && statistic(before = statistics(), "outbound-rtp", "framesEncoded") >= 10) break;
  }
  EXPECT_GT(answerer.packets(), 0);
  EXPECT_GE(statistic(before, "outbound-rtp", "framesEncoded"), 10);
  // Exactly one key frame is the baseline for the request below; an encoder that added periodic
  // ones would fail here.
  EXPECT_EQ(statistic(before, "outbound-rtp", "keyFramesEncoded"), 1);
  EXPECT_EQ(statistic(before, "outbound-rtp", "frameWidth"), 320);
  // The bound repeats the second figure given in sendEncodings.
  EXPECT_GE(statistic(before, "candidate-pair", "availableOutgoingBitrate"), 1'000'000);

  // The receiver asks for a key frame while the picture stands still: the newest picture is sent again as one.
  answerer.requestKeyFrame();
  double keyFrames = 1;
  // No picture is pushed in this loop, so a second key frame can come only from the request. It
  // gets up to five seconds.
  for (int i = 0; i < 50 && keyFrames < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    keyFrames = statistic(statistics(), "outbound-rtp", "keyFramesEncoded");
  }
  EXPECT_EQ(keyFrames, 2);

  connection->close();
  bool called = false;
  connection->statistics([&](StatisticsReport) { called = true; });
  std::this_thread::sleep_for(200ms);  // room for a call that must not come to show
  EXPECT_FALSE(called);
}

// What a process holds that a leaked pipeline keeps: its threads (webrtcbin's ICE loop among them) and descriptors.
struct Held {
  long threads = 0;
  long descriptors = 0;
};
// Each entry of the task folder is one thread and each of the fd folder one open descriptor. The
// descriptor used for the listing is counted every time, so it cancels out when two results are
// compared.
Held held() {
  auto count = [](const char* folder) {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

// One viewer's session as the application has it: a connection with a sending transceiver, offer and answer,
// connected over loopback with a few frames sent, then closed and dropped.
void oneSession(PeerConnectionFactory& factory) {
  auto recorder = std::make_shared<Recorder>();
  auto connection = factory.peerConnection({}, {}, recorder);
  ASSERT_TRUE(connection);
  auto source = factory.videoSource(true);
  VideoCapturer capturer(source);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::sendOnly;
  init.streamIds = {"jx"};
  init.sendEncodings = {RtpEncodingParameters{4'000'000, 1'000'000, 30.0}};
  auto transceiver = connection->addTransceiver(factory.videoTrack(source, "jx-test-30"), init);
  ASSERT_TRUE(transceiver);
  Waited<SessionDescription> offer;
  connection->offer({}, [&](std::optional<SessionDescription> description, std::optional<RTCError>) {
    // Without a description nothing is set, and the wait below reports the failure.
    if (description) offer.set(*description);
  });
  ASSERT_TRUE(offer.wait());
  Waited<bool> localSet;
  connection->setLocalDescription(*offer.value, [&](std::optional<RTCError> error) { localSet.set(!error); });
  ASSERT_EQ(localSet.wait(), true);
  Answerer answerer;
  const std::string answer = answerer.answer(offer.value->sdp);
  Waited<bool> remoteSet;
  connection->setRemoteDescription({SessionDescription::Type::answer, answer},
                                   [&](std::optional<RTCError> error) { remoteSet.set(!error); });
  ASSERT_EQ(remoteSet.wait(), true);
  const auto until = std::chrono::steady_clock::now() + 15s;
  int frame = 0;
  while (!recorder->connected() && std::chrono::steady_clock::now() < until) {
    std::vector<IceCandidate> ours;
    {
      std::lock_guard lock(recorder->mutex);
      ours = std::exchange(recorder->candidates, {});
    }
    for (const auto& candidate : ours) answerer.addCandidate(candidate);
    for (const auto& candidate : answerer.takeCandidates())
      connection->addIceCandidate(candidate, [](std::optional<RTCError>) {});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(recorder->connected());
  // Five pictures at about 30 a second give the encoder real work, so its resources are part of
  // what must be given back.
  for (; frame < 5; ++frame) {
    source->capturerDidCaptureVideoFrame(
        capturer, VideoFrame{test::syntheticPicture(frame, 160, 120), 0,
                             std::chrono::steady_clock::now().time_since_epoch().count()});
    std::this_thread::sleep_for(33ms);
  }
  Waited<StatisticsReport> report;
  connection->statistics([&](StatisticsReport r) { report.set(std::move(r)); });
  // Waiting here lets the callback finish before its target goes out of scope, and before close(),
  // after which a statistics request is not answered.
  report.wait();
  connection->close();
}

TEST(GstPeerConnectionTest, ClosedConnectionsGiveBackTheirThreadsAndDescriptors) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ASSERT_TRUE(initializeSSL()) << "GStreamer's webrtcbin, nice or srtp plugins are missing";
  auto factory = makePeerConnectionFactory(std::make_shared<DefaultVideoEncoderFactory>());
  // The first session starts what lives for the process (GStreamer's shared thread pools, plugin state).
  oneSession(*factory);
  // A fatal assertion inside oneSession only returns from that function, so the caller has to ask
  // for it; otherwise the baseline could come from a broken session.
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(1s);
  const Held before = held();
  // With twenty sessions, a single thread leaked by each would add 20, far beyond the 3 allowed
  // for ordinary variation; descriptors have an allowance of 4.
  constexpr int kSessions = 20;
  for (int i = 0; i < kSessions; ++i) {
    oneSession(*factory);
    ASSERT_FALSE(HasFatalFailure()) << "session " << i;
  }
  // Pipelines stop on GStreamer's own threads after close: give them a moment.
  Held after = held();
  // Leaves as soon as both counts are within their allowance and gives up after about five
  // seconds, so only a lasting surplus fails.
  for (int i = 0; i < 50 && (after.threads > before.threads + 3 || after.descriptors > before.descriptors + 4); ++i) {
    std::this_thread::sleep_for(100ms);
    after = held();
  }
  EXPECT_LE(after.threads, before.threads + 3) << "threads " << before.threads << " -> " << after.threads;
  EXPECT_LE(after.descriptors, before.descriptors + 4)
      << "descriptors " << before.descriptors << " -> " << after.descriptors;
}

}  // namespace
}  // namespace jx::rtc
