#pragma once
// The value types of browser WebRTC streaming. Signals travel as the server's WebRTCSignal (server/Endpoints.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/webrtc/DefaultBitrates.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/RawValue.h"
#include "server/Endpoints.h"

namespace jx {

enum class WebRTCCodec { h264, vp8 };
inline constexpr std::array<WebRTCCodec, 2> kWebRTCCodecs{WebRTCCodec::h264, WebRTCCodec::vp8};

template <>
struct RawValues<WebRTCCodec> {
  static constexpr std::array<std::string_view, 2> texts{"h264", "vp8"};
  static constexpr std::optional<WebRTCCodec> fallback = std::nullopt;
};

// The codec's name in SDP and in logs: "H264", "VP8".
std::string_view sdpName(WebRTCCodec codec);

// What a new installation starts with and "Restore Defaults" brings back (WebRTCFeed's settings).
struct WebRTCDefaults {
  static constexpr WebRTCCodec codec = WebRTCCodec::h264;
  static constexpr std::int64_t frameRate = 30;
  static constexpr std::int64_t maxBitrate = rtc::kDefaultMaxBitrate / 1'000'000;  // Mbit/s, for each codec
  static constexpr bool lowestLatency = true;
  static constexpr bool retina = false;
};

// Bitrates in bits per second, frame rates in frames per second.
struct WebRTCRedozoSettings {
  WebRTCCodec codec = WebRTCDefaults::codec;
  std::int64_t minBitrate = rtc::kDefaultMinBitrate;
  std::int64_t startBitrate = rtc::kDefaultStartBitrate;
  std::int64_t maxBitrate = rtc::kDefaultMaxBitrate;
  std::int64_t maxFrameRate = WebRTCDefaults::frameRate;
  bool lowestLatency = WebRTCDefaults::lowestLatency;
  bool operator==(const WebRTCRedozoSettings&) const = default;
};

// One viewer's overrides; an absent value leaves the redozo's setting.
struct WebRTCViewerLimits {
  std::optional<std::int64_t> maxFrameRate;
  std::optional<std::int64_t> maxBitrate;
  bool operator==(const WebRTCViewerLimits&) const = default;
};

using WebRTCCandidate = JXProtocol::ICECandidate;

}  // namespace jx
