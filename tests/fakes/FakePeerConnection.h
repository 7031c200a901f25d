/*
 * Keeps the whole engine in plain objects a test can read: the factory makes numbered connections,
 * a connection makes a transceiver with its redozo, and the redozo listens to its track's source.
 * The factory's refusal switches are copied into a connection when it is made, so they must be set
 * before that. Each factory, connection and redozo guards its records with its own mutex, and
 * completions, delegate calls and source calls are made with that mutex released, so they may call
 * back in.
 */
#pragma once
// A WebRTC engine that records what it is asked: connections, their bandwidth bounds, transceivers, descriptions and
// candidates. Completions run at once, on the caller's thread. Redozos count the frames of their track.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/PeerConnection.h"

namespace jx::test {

// Must be owned by a shared_ptr before it is given a track, because setTrack registers it through
// shared_from_this, which throws otherwise.
class FakeRtpRedozo final : public rtc::RtpRedozo, public rtc::VideoSink, public std::enable_shared_from_this<FakeRtpRedozo> {
 public:
  explicit FakeRtpRedozo(std::vector<rtc::RtpEncodingParameters> encodings) { parameters_.encodings = std::move(encodings); }

  rtc::RtpParameters parameters() const override {
    std::lock_guard lock(mutex_);
    return parameters_;
  }
  bool setParameters(const rtc::RtpParameters& parameters) override {
    std::lock_guard lock(mutex_);
    parameters_ = parameters;
    // Counts calls, not differences: setting equal parameters again still adds one.
    parameterChanges_ += 1;
    return true;
  }
  std::shared_ptr<rtc::VideoTrack> track() const override {
    std::lock_guard lock(mutex_);
    return track_;
  }
  // Only the swap happens under the lock. The sources are called after it is released because
  // onFrame takes the same mutex, and a source that delivered a frame during the call would
  // deadlock. A null track just detaches the old one, and it counts as a change too.
  void setTrack(std::shared_ptr<rtc::VideoTrack> track) override {
    std::shared_ptr<rtc::VideoTrack> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(track_, track);
      trackChanges_ += 1;
    }
    if (previous) previous->source()->removeSink(this);
    if (track) track->source()->addSink(shared_from_this());
  }
  void onFrame(const rtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    // Only the time stamp is kept, so the recorded list does not hold on to any picture.
    frames_.push_back(frame.timeStampNs);
  }

  std::vector<std::int64_t> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int parameterChanges() const {
    std::lock_guard lock(mutex_);
    return parameterChanges_;
  }
  int trackChanges() const {
    std::lock_guard lock(mutex_);
    return trackChanges_;
  }

 private:
  mutable std::mutex mutex_;
  rtc::RtpParameters parameters_;
  std::shared_ptr<rtc::VideoTrack> track_;
  std::vector<std::int64_t> frames_;
  int parameterChanges_ = 0;
  int trackChanges_ = 0;
};

// Has no mutex, unlike the redozo it carries, so its fields must not be written on one thread
// while another uses them.
class FakeRtpTransceiver final : public rtc::RtpTransceiver {
 public:
  FakeRtpTransceiver(std::shared_ptr<FakeRtpRedozo> redozo, rtc::RtpTransceiverInit init,
                     std::vector<rtc::RtpHeaderExtensionCapability> extensions)
      : fakeRedozo(std::move(redozo)), init(std::move(init)), extensions(std::move(extensions)) {}

  std::shared_ptr<rtc::RtpRedozo> redozo() const override { return fakeRedozo; }
  std::optional<rtc::RTCError> setCodecPreferences(const std::vector<rtc::RtpCodecCapability>& codecs) override {
    // A refusal leaves the earlier preferences as they were, so a test can tell a refused list
    // from an accepted one.
    if (rejectPreferences) return rtc::RTCError{"refused"};
    preferences = codecs;
    return std::nullopt;
  }
  std::vector<rtc::RtpHeaderExtensionCapability> headerExtensionsToNegotiate() const override { return extensions; }
  std::optional<rtc::RTCError> setHeaderExtensionsToNegotiate(
      const std::vector<rtc::RtpHeaderExtensionCapability>& list) override {
    if (rejectExtensions) return rtc::RTCError{"refused"};
    extensions = list;
    return std::nullopt;
  }

  std::shared_ptr<FakeRtpRedozo> fakeRedozo;
  rtc::RtpTransceiverInit init;
  std::vector<rtc::RtpCodecCapability> preferences;
  std::vector<rtc::RtpHeaderExtensionCapability> extensions;
  bool rejectPreferences = false;
  bool rejectExtensions = false;
};

class FakePeerConnection final : public rtc::PeerConnection {
 public:
  struct Bounds {
    std::int64_t min = 0;
    std::optional<std::int64_t> current;
    std::int64_t max = 0;
    bool operator==(const Bounds&) const = default;
  };

  // The two flags are fixed for the life of the connection; the extensions are the starting list
  // handed to each transceiver it makes.
  FakePeerConnection(int number, std::vector<rtc::RtpHeaderExtensionCapability> extensions, bool refuseTransceiver,
                     bool rejectPreferences)
      : number(number),
        extensions_(std::move(extensions)),
        refuseTransceiver_(refuseTransceiver),
        rejectPreferences_(rejectPreferences) {}

  void setDelegate(std::weak_ptr<rtc::PeerConnectionDelegate> delegate) override {
    std::lock_guard lock(mutex);
    delegate_ = std::move(delegate);
  }
  bool setBweBitrates(std::int64_t min, std::optional<std::int64_t> current, std::int64_t max) override {
    std::lock_guard lock(mutex);
    // Every request is appended, and an absent current value stays absent, so a test can compare
    // the whole sequence of bounds.
    bounds.push_back({min, current, max});
    return true;
  }
  std::shared_ptr<rtc::RtpTransceiver> addTransceiver(std::shared_ptr<rtc::VideoTrack> track,
                                                      const rtc::RtpTransceiverInit& init) override {
    // Refused before anything is built: the track gains no sink and the transceiver list stays as
    // it was.
    if (refuseTransceiver_) return nullptr;
    auto redozo = std::make_shared<FakeRtpRedozo>(init.sendEncodings);
    // This first assignment already counts, so trackChanges() is 1 once the transceiver is
    // returned. It runs before the lock below because it calls into the track's source.
    redozo->setTrack(std::move(track));
    auto transceiver = std::make_shared<FakeRtpTransceiver>(redozo, init, extensions_);
    transceiver->rejectPreferences = rejectPreferences_;
    std::lock_guard lock(mutex);
    transceivers_.push_back(transceiver);
    return transceiver;
  }
  std::vector<std::shared_ptr<rtc::RtpTransceiver>> transceivers() const override {
    std::lock_guard lock(mutex);
    return {transceivers_.begin(), transceivers_.end()};
  }
  // The text carries the connection's number, so offers can be told apart: the second connection
  // answers "v=0 offer of 2". A failed offer gives neither a description nor an error, which the
  // caller has to cope with.
  void offer(const rtc::MediaConstraints&, DescriptionCompletion completion) override {
    if (failOffer) {
      completion(std::nullopt, std::nullopt);
      return;
    }
    completion(rtc::SessionDescription{rtc::SessionDescription::Type::offer, "v=0 offer of " + std::to_string(number)},
               std::nullopt);
  }
  void setLocalDescription(const rtc::SessionDescription& description, Completion completion) override {
    {
      std::lock_guard lock(mutex);
      local = description;
    }
    // Called outside the block above because the mutex is not recursive: a completion that used
    // this connection again would otherwise deadlock.
    completion(std::nullopt);
  }
  void setRemoteDescription(const rtc::SessionDescription& description, Completion completion) override {
    {
      std::lock_guard lock(mutex);
      remote = description;
    }
    // The description is stored even when it is then rejected, so a test can still see what was
    // handed over.
    completion(rejectAnswer ? std::optional(rtc::RTCError{"bad answer"}) : std::nullopt);
  }
  void addIceCandidate(const rtc::IceCandidate& candidate, Completion completion) override {
    {
      std::lock_guard lock(mutex);
      candidates.push_back(candidate);
    }
    completion(std::nullopt);
  }
  void statistics(StatisticsCompletion completion) override {
    rtc::StatisticsReport copy;
    {
      std::lock_guard lock(mutex);
      statisticsRequests += 1;
      // Copied under the lock, so the completion works on its own report while a test changes the
      // original.
      copy = report;
    }
    completion(copy);
  }
  void close() override {
    // Runs before the lock and before the flag is set, so the hook still sees closed as false and
    // may call the connection's other methods.
    if (onClose) onClose();
    std::lock_guard lock(mutex);
    closed = true;
  }

  // The engine reports a local candidate.
  void generate(const rtc::IceCandidate& candidate) {
    // The strong pointer keeps the delegate alive through the call. If it is gone or was never
    // set, the candidate is dropped silently.
    std::shared_ptr<rtc::PeerConnectionDelegate> delegate;
    {
      std::lock_guard lock(mutex);
      delegate = delegate_.lock();
    }
    if (delegate) delegate->didGenerateIceCandidate(*this, candidate);
  }
  bool hasDelegate() const {
    std::lock_guard lock(mutex);
    // False both when no delegate was set and when the one set has been destroyed, as the
    // connection does not keep it alive.
    return !delegate_.expired();
  }
  std::shared_ptr<FakeRtpTransceiver> transceiver() const {
    std::lock_guard lock(mutex);
    // The first transceiver added, or null when there is none yet.
    return transceivers_.empty() ? nullptr : transceivers_.front();
  }

  const int number;
  mutable std::mutex mutex;
  std::vector<Bounds> bounds;
  std::optional<rtc::SessionDescription> local;
  std::optional<rtc::SessionDescription> remote;
  std::vector<rtc::IceCandidate> candidates;
  rtc::StatisticsReport report;
  int statisticsRequests = 0;
  bool closed = false;
  bool failOffer = false;
  bool rejectAnswer = false;
  std::function<void()> onClose;

 private:
  std::weak_ptr<rtc::PeerConnectionDelegate> delegate_;
  std::vector<std::shared_ptr<FakeRtpTransceiver>> transceivers_;
  const std::vector<rtc::RtpHeaderExtensionCapability> extensions_;
  const bool refuseTransceiver_;
  const bool rejectPreferences_;
};

class FakePeerConnectionFactory final : public rtc::PeerConnectionFactory {
 public:
  FakePeerConnectionFactory() {
    capabilities.codecs = {{"VP8", 90000, 96, {}},
                           {"rtx", 90000, std::nullopt, {}},
                           {"H264", 90000, 102, {{"profile-level-id", "42e01f"}}},
                           {"red", 90000, std::nullopt, {}},
                           {"ulpfec", 90000, std::nullopt, {}},
                           {"AV1", 90000, 45, {}}};
    // The second extension starts out stopped, so a test can see whether the caller turns it on.
    // Later edits to these lists reach only connections made afterwards.
    capabilities.headerExtensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1, rtc::RtpTransceiverDirection::sendRecv},
                                     {std::string(rtc::kPlayoutDelayUri), 6, rtc::RtpTransceiverDirection::stopped}};
  }

  // The delegate passed here is ignored; only setDelegate attaches one. A refusal records nothing
  // and uses up no number.
  std::shared_ptr<rtc::PeerConnection> peerConnection(const rtc::RTCConfiguration& configuration,
                                                      const rtc::MediaConstraints&,
                                                      std::weak_ptr<rtc::PeerConnectionDelegate>) override {
    std::lock_guard lock(mutex);
    if (refuse) return nullptr;
    // Numbers start at 1 and follow the list: with two connections stored, the next gets 3. Its
    // configuration sits at the same position in configurations, here index 2.
    auto connection = std::make_shared<FakePeerConnection>(static_cast<int>(connections.size()) + 1,
                                                           capabilities.headerExtensions, refuseTransceiver,
                                                           rejectPreferences);
    configurations.push_back(configuration);
    connections.push_back(connection);
    return connection;
  }
  rtc::RtpCapabilities redozoCapabilities(rtc::MediaKind) const override { return capabilities; }

  std::vector<std::shared_ptr<FakePeerConnection>> all() const {
    std::lock_guard lock(mutex);
    return connections;
  }
  std::shared_ptr<FakePeerConnection> last() const {
    std::lock_guard lock(mutex);
    return connections.empty() ? nullptr : connections.back();
  }

  mutable std::mutex mutex;
  rtc::RtpCapabilities capabilities;
  std::vector<std::shared_ptr<FakePeerConnection>> connections;
  std::vector<rtc::RTCConfiguration> configurations;
  std::shared_ptr<rtc::VideoEncoderFactory> encoderFactory;
  int made = 0;
  bool refuse = false;
  bool refuseTransceiver = false;
  bool rejectPreferences = false;
};

// A factory maker for the redozo that hands out `factory` and counts the calls.
inline std::function<std::shared_ptr<rtc::PeerConnectionFactory>(std::shared_ptr<rtc::VideoEncoderFactory>)>
makerOf(const std::shared_ptr<FakePeerConnectionFactory>& factory) {
  // The closure shares ownership of the factory, so it lives as long as the maker. Each call
  // returns that same factory, and encoderFactory holds only the latest one passed in.
  return [factory](std::shared_ptr<rtc::VideoEncoderFactory> encoders) {
    std::lock_guard lock(factory->mutex);
    factory->encoderFactory = std::move(encoders);
    factory->made += 1;
    return factory;
  };
}

}  // namespace jx::test
