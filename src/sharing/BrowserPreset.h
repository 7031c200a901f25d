#pragma once
// The two known combinations of every browser setting (encryption, WebRTC, JPEG), in menu and matching order.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/RawValue.h"

namespace jx {

enum class BrowserPreset { standard, tv };

inline constexpr std::array<BrowserPreset, 2> kBrowserPresets{BrowserPreset::standard, BrowserPreset::tv};

template <>
struct RawValues<BrowserPreset> {
  static constexpr std::array<std::string_view, 2> texts{"standard", "tv"};
  static constexpr std::optional<BrowserPreset> fallback = std::nullopt;
};
// The H.264 ceiling of the preset in Mbit/s.
std::int64_t h264MaxBitrate(BrowserPreset preset);

// What a preset looks at, read from the controller, the WebRTC feed and the coordinator.
struct BrowserSettings {
  bool encryptsBrowsers = false;
  bool webRTCEnabled = true;
  bool webRTCIsH264 = true;
  std::int64_t webRTCMaxBitrate = 8;  // the current codec's
  std::int64_t webRTCFrameRate = 30;
  bool webRTCLowestLatency = true;
  bool webRTCRetina = false;
  std::int64_t jpegFrameRate = 30;
  std::optional<std::int64_t> jpegMaxBitrate;
};

// The first preset the settings equal, or none (the menu's "Custom").
std::optional<BrowserPreset> matchingBrowserPreset(const BrowserSettings& settings);

}  // namespace jx
