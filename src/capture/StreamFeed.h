#pragma once
// The four encoded forms in which a display is served, and the codec setting for viewer apps with the
// rule that turns it into one viewer's video feed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/RawValue.h"

namespace jx {

// One display streamer runs per display and feed; the raw value is the feed's name.
enum class StreamFeed { h264, hevc, jpeg, mjpeg };

template <>
struct RawValues<StreamFeed> {
  static constexpr std::array<std::string_view, 4> texts{"h264", "hevc", "jpeg", "mjpeg"};
  static constexpr std::optional<StreamFeed> fallback = std::nullopt;
};

// Every feed, in the order the stream coordinator walks them.
inline constexpr std::array<StreamFeed, 4> allStreamFeeds{StreamFeed::h264, StreamFeed::hevc, StreamFeed::jpeg,
                                                          StreamFeed::mjpeg};

// The frame rates (frames per second) offered for a stream: the JPEG stream's and a WebRTC viewer's own limit; the
// viewer apps' add the high rate where a display runs at it. A new installation streams at the default.
inline constexpr std::array<std::int64_t, 3> kStreamFrameRates{15, 30, 60};
inline constexpr std::int64_t kHighStreamFrameRate = 120;
inline constexpr std::int64_t kDefaultStreamFrameRate = 30;

// The user's codec setting for viewer apps ("receiverCodec"); automatic by default.
enum class ReceiverCodec { automatic, h264, hevc };

template <>
struct RawValues<ReceiverCodec> {
  static constexpr std::array<std::string_view, 3> texts{"automatic", "h264", "hevc"};
  static constexpr std::optional<ReceiverCodec> fallback = std::nullopt;
};

inline constexpr std::array<ReceiverCodec, 3> allReceiverCodecs{ReceiverCodec::automatic, ReceiverCodec::h264,
                                                                ReceiverCodec::hevc};

// The label of the settings pickers ("Automatic (Recommended)", "H.264", "HEVC").
std::string_view label(ReceiverCodec codec);

// Whether a viewer app that offered `codecs` (its order of preference) gets the hevc feed rather than
// h264. The h264 setting gives HEVC only to a viewer that cannot take H.264 and the hevc setting the
// other way round; automatic prefers HEVC only where it is encoded in hardware and listed first.
bool usesHEVC(std::span<const std::string> codecs, bool hardwareHEVC, ReceiverCodec setting);

}  // namespace jx
