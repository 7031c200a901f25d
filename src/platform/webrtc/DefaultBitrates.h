#pragma once
// The bit rates (bit/s) of a browser's WebRTC stream that a new installation starts with, and that a connection keeps
// until the application's settings reach it. The WebRTC settings (webrtc/WebRTCTypes.h) take them from here, as this
// layer sits below them.

#include <cstdint>

namespace jx::rtc {

inline constexpr std::int64_t kDefaultMinBitrate = 2'000'000;
inline constexpr std::int64_t kDefaultStartBitrate = 3'000'000;
inline constexpr std::int64_t kDefaultMaxBitrate = 8'000'000;

}  // namespace jx::rtc
