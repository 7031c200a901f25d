#pragma once
// The WebRTC layer's peer connections: a factory, peer connections with their transceivers and RTP redozos (the
// sending half of a transceiver), the process-wide start-up calls and the log bridge. The interfaces are the shape
// the system's WebRTC code was written against; makePeerConnectionFactory gives the implementation on GStreamer's
// webrtcbin, and tests put in fakes.
//
// Completions and delegate calls arrive on the engine's own threads.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/RTCTypes.h"
#include "platform/webrtc/VideoEncoder.h"
#include "platform/webrtc/VideoSource.h"

namespace jx::rtc {

class PeerConnection;

class PeerConnectionDelegate {
 public:
  virtual ~PeerConnectionDelegate() = default;
  virtual void didGenerateIceCandidate(PeerConnection& connection, const IceCandidate& candidate) = 0;
  virtual void didChangeConnectionState(PeerConnection& connection, PeerConnectionState state) = 0;
};

// The sending half of a transceiver.
class RtpRedozo {
 public:
  virtual ~RtpRedozo() = default;
  virtual RtpParameters parameters() const = 0;
  // False when the parameters do not fit the redozo (another number of encodings).
  virtual bool setParameters(const RtpParameters& parameters) = 0;
  virtual std::shared_ptr<VideoTrack> track() const = 0;
  virtual void setTrack(std::shared_ptr<VideoTrack> track) = 0;
};

class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;
  virtual std::shared_ptr<RtpRedozo> redozo() const = 0;
  // Codecs from the factory's capabilities, in the order to offer them; an error leaves the preferences as they were.
  virtual std::optional<RTCError> setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) = 0;
  virtual std::vector<RtpHeaderExtensionCapability> headerExtensionsToNegotiate() const = 0;
  virtual std::optional<RTCError> setHeaderExtensionsToNegotiate(
      const std::vector<RtpHeaderExtensionCapability>& extensions) = 0;
};

class PeerConnection {
 public:
  using DescriptionCompletion = std::function<void(std::optional<SessionDescription>, std::optional<RTCError>)>;
  using Completion = std::function<void(std::optional<RTCError>)>;
  using StatisticsCompletion = std::function<void(StatisticsReport)>;

  virtual ~PeerConnection() = default;
  // Held weakly; none detaches.
  virtual void setDelegate(std::weak_ptr<PeerConnectionDelegate> delegate) = 0;
  // Bounds and current value of the outgoing bandwidth estimate; a missing current value keeps the estimate (within
  // the new bounds).
  virtual bool setBweBitrates(std::int64_t minBitrateBps, std::optional<std::int64_t> currentBitrateBps,
                              std::int64_t maxBitrateBps) = 0;
  // None when the track cannot be sent.
  virtual std::shared_ptr<RtpTransceiver> addTransceiver(std::shared_ptr<VideoTrack> track,
                                                         const RtpTransceiverInit& init) = 0;
  virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const = 0;
  virtual void offer(const MediaConstraints& constraints, DescriptionCompletion completion) = 0;
  // Candidates gathered for a local description reach the delegate only after this completion has run.
  virtual void setLocalDescription(const SessionDescription& description, Completion completion) = 0;
  virtual void setRemoteDescription(const SessionDescription& description, Completion completion) = 0;
  virtual void addIceCandidate(const IceCandidate& candidate, Completion completion) = 0;
  virtual void statistics(StatisticsCompletion completion) = 0;
  // Ends the connection; no completion or delegate call follows.
  virtual void close() = 0;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  std::shared_ptr<VideoSource> videoSource(bool forScreenCast) { return std::make_shared<VideoSource>(forScreenCast); }
  std::shared_ptr<VideoTrack> videoTrack(std::shared_ptr<VideoSource> source, std::string trackId) {
    return std::make_shared<VideoTrack>(std::move(trackId), std::move(source));
  }
  // None when the engine refuses.
  virtual std::shared_ptr<PeerConnection> peerConnection(const RTCConfiguration& configuration,
                                                         const MediaConstraints& constraints,
                                                         std::weak_ptr<PeerConnectionDelegate> delegate) = 0;
  virtual RtpCapabilities redozoCapabilities(MediaKind kind) const = 0;
};

struct PeerConnectionFactoryOptions {
  // Addresses the ICE agent gathers candidates on; empty: every IPv4 address of the interfaces that are up,
  // loopback included, read when each connection is made.
  std::vector<std::string> localAddresses;
};

// The factory on GStreamer's webrtcbin. Call initializeSSL first.
std::shared_ptr<PeerConnectionFactory> makePeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory,
                                                                 PeerConnectionFactoryOptions options = {});

// Starts the engine and its DTLS support; false when a part the engine needs is missing (the reason is logged).
bool initializeSSL();

// Field trials, process-wide. "WebRTC-ForceSendPlayoutDelay" = "min_ms:A,max_ms:B" makes every connection that
// negotiated the playout-delay header extension send that delay.
void initFieldTrials(const std::map<std::string, std::string>& trials);
// The delay the field trial asks for, in milliseconds; none without the trial.
struct PlayoutDelay {
  int minMs = 0;
  int maxMs = 0;
  bool operator==(const PlayoutDelay&) const = default;
};
std::optional<PlayoutDelay> forcedPlayoutDelay();
// Reads "min_ms:A,max_ms:B"; none for anything else.
std::optional<PlayoutDelay> parsePlayoutDelayTrial(std::string_view value);

// The engine's own log lines at or above a severity, handed to a callback (any thread) instead of standard error.
class CallbackLogger {
 public:
  enum class Severity { verbose = 0, info = 1, warning = 2, error = 3, none = 4 };
  CallbackLogger() = default;
  ~CallbackLogger();
  CallbackLogger(const CallbackLogger&) = delete;
  CallbackLogger& operator=(const CallbackLogger&) = delete;

  void setSeverity(Severity severity) { severity_ = severity; }
  void start(std::function<void(std::string_view)> callback);
  void stop();

 private:
  Severity severity_ = Severity::info;
  bool started_ = false;
};

}  // namespace jx::rtc
