#pragma once
// A WebRTC viewer's own frame-rate and bitrate limits, as the tray menu's device rows and the Connected Devices
// page offer them: which viewers get them, the choices ("Use Default (…)" first), what is set now and what a
// choice stores. Without Qt; the menu and the page only show it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/StreamFeed.h"
#include "protocol/ProtocolTypes.h"
#include "shell/SharingOptions.h"
#include "webrtc/ViewerLimits.h"

namespace jx {

class WebRTCFeed;

// The per-device choices: frame rates, and ceilings in Mbit/s.
inline const std::vector<std::int64_t> kDeviceFrameRates(kStreamFrameRates.begin(), kStreamFrameRates.end());
inline const std::vector<std::int64_t> kDeviceBitrates{1, 2, 3, 5, 8, 15, 25};

// Whether a viewer gets its own frame-rate and bitrate limits: a WebRTC viewer with a device key, while WebRTC is on.
bool hasDeviceLimits(const ClientSummary& client, bool webRTCEnabled);
// "Use Default (30 fps)", "Use Default (15 Mbps)"
std::string defaultFrameRateLabel(std::int64_t framesPerSecond);
std::string defaultBitrateLabel(std::int64_t megabitsPerSecond);

struct DeviceLimits {
  using Limit = std::optional<std::int64_t>;
  // The device key the limits are stored under, and the viewer's name to store with them.
  std::string device;
  std::string name;
  // As stored now; none: the feed's default.
  Limit frameRate;
  Limit maxBitrate;
  // Whether the device has limits of its own stored.
  bool custom = false;
  // "Use Default (…)" (none) first, then each value.
  std::vector<labels::Option<Limit>> frameRateOptions;
  std::vector<labels::Option<Limit>> bitrateOptions;
  bool operator==(const DeviceLimits&) const = default;

  // "30 fps", "8 Mbps", "30 fps, 8 Mbps"; empty while neither is set.
  std::string summary() const;
  // What choosing a value stores: the chosen one, and the other as it is now.
  void chooseFrameRate(WebRTCFeed& feed, Limit value) const;
  void chooseMaxBitrate(WebRTCFeed& feed, Limit value) const;
};

// The viewer's limits; none unless it gets limits of its own. The defaults are the feed's frame rate and ceiling.
std::optional<DeviceLimits> deviceLimits(const ClientSummary& client, bool webRTCEnabled, const ViewerLimitsMap& stored,
                                         std::int64_t defaultFrameRate, std::int64_t defaultMaxBitrate);
// The same, read from the feed (reading registers the observations).
std::optional<DeviceLimits> deviceLimits(const ClientSummary& client, const WebRTCFeed& feed);

}  // namespace jx
