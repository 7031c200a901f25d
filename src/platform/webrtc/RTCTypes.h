#pragma once
// The values the WebRTC layer passes around: frames, encoded images, descriptions, candidates, RTP parameters and
// statistics. Names and numeric values follow the WebRTC SDK the system was first written against, so the code above
// this layer reads the same whatever engine runs underneath (here GStreamer's webrtcbin).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/PixelBuffer.h"

namespace jx::rtc {

inline constexpr std::string_view kVideoCodecH264Name = "H264";
inline constexpr std::string_view kVideoCodecVp8Name = "VP8";
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// One captured picture on its way to the encoders; the picture travels by reference.
struct VideoFrame {
  media::PixelBufferRef buffer;
  int rotation = 0;
  std::int64_t timeStampNs = 0;

  int width() const { return buffer ? buffer->width() : 0; }
  int height() const { return buffer ? buffer->height() : 0; }
  // The 90 kHz RTP time of the capture time.
  std::uint32_t timeStamp() const {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeStampNs / 1000) * 9 / 100);
  }
};

// The SDK's frame types (3 and 4 are what encoders are asked for and report).
enum class VideoFrameType { empty = 0, key = 3, delta = 4 };
enum class VideoCodecMode { realtimeVideo = 0, screensharing = 1 };
enum class VideoContentType { unspecified = 0, screenshare = 1 };

// Encoder results.
inline constexpr int kVideoCodecOk = 0;
inline constexpr int kVideoCodecError = -1;

struct EncodedImage {
  // Annex B access unit for H.264, one compressed frame for VP8.
  std::vector<std::uint8_t> buffer;
  int encodedWidth = 0;
  int encodedHeight = 0;
  std::uint32_t rtpTimeStamp = 0;
  std::int64_t captureTimeMs = 0;
  VideoFrameType frameType = VideoFrameType::delta;
  int rotation = 0;
  int qp = -1;
  VideoContentType contentType = VideoContentType::unspecified;
};

struct CodecSpecificInfo {
  std::string codecName;
  // H.264 packetization mode: 0 single NAL unit, 1 non-interleaved (what the offers announce).
  int packetizationMode = 1;
};

struct VideoCodecInfo {
  std::string name;
  std::map<std::string, std::string> parameters;
  bool operator==(const VideoCodecInfo&) const = default;
};

struct VideoEncoderSettings {
  std::string name;
  int width = 0;
  int height = 0;
  std::uint32_t startBitrateKbps = 0;
  std::uint32_t maxBitrateKbps = 0;
  std::uint32_t maxFramerate = 0;
  VideoCodecMode mode = VideoCodecMode::screensharing;
};

struct RTCError {
  std::string description;
};

struct SessionDescription {
  enum class Type { offer, prAnswer, answer, rollback };
  Type type = Type::offer;
  std::string sdp;
};

struct IceCandidate {
  std::string sdp;  // the "candidate:..." line
  int sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;
  bool operator==(const IceCandidate&) const = default;
};

enum class PeerConnectionState { newConnection = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5 };

enum class SdpSemantics { planB, unifiedPlan };
enum class ContinualGatheringPolicy { gatherOnce, gatherContinually };

struct RTCConfiguration {
  SdpSemantics sdpSemantics = SdpSemantics::unifiedPlan;
  std::vector<std::string> iceServers;
  ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::gatherOnce;
};

struct MediaConstraints {
  std::map<std::string, std::string> mandatory;
  std::map<std::string, std::string> optional;
};

enum class MediaKind { audio, video };

enum class RtpTransceiverDirection { sendRecv = 0, sendOnly = 1, recvOnly = 2, inactive = 3, stopped = 4 };

enum class DegradationPreference { disabled = 0, maintainFramerate = 1, maintainResolution = 2, balanced = 3 };

struct RtpEncodingParameters {
  std::optional<std::int64_t> maxBitrateBps;
  std::optional<std::int64_t> minBitrateBps;
  std::optional<double> maxFramerate;
  bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtpParameters {
  std::vector<RtpEncodingParameters> encodings;
  std::optional<DegradationPreference> degradationPreference;
  bool operator==(const RtpParameters&) const = default;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::sendRecv;
  std::vector<std::string> streamIds;
  std::vector<RtpEncodingParameters> sendEncodings;
};

struct RtpCodecCapability {
  std::string name;  // "H264", "VP8", "rtx", "red", "ulpfec"
  int clockRate = 90000;
  std::optional<int> preferredPayloadType;
  std::map<std::string, std::string> parameters;
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  std::optional<int> preferredId;
  RtpTransceiverDirection direction = RtpTransceiverDirection::sendRecv;
  bool operator==(const RtpHeaderExtensionCapability&) const = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> headerExtensions;
};

// One object of a statistics report: its W3C type ("outbound-rtp", "candidate-pair", ...) and its members under
// their W3C names ("bytesSent", ...), numbers as doubles.
struct Statistics {
  using Value = std::variant<double, std::string>;
  std::string id;
  std::string type;
  std::map<std::string, Value> values;
};

// Objects in the engine's order.
struct StatisticsReport {
  std::vector<Statistics> statistics;
};

}  // namespace jx::rtc
