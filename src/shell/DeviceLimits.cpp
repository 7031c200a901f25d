/*
 * Works out which frame-rate and bitrate choices a connected viewer is offered, and stores a
 * choice through the WebRTC feed. The free function deviceLimits makes a snapshot: hasDeviceLimits
 * decides first, then the stored limits are looked up by device key, then the option lists are
 * filled. The choose methods work from that snapshot and always send both limits together.
 */
#include "shell/DeviceLimits.h"

#include "shell/OptionLabels.h"
#include "webrtc/WebRTCFeed.h"

namespace jx {

namespace {

std::vector<labels::Option<DeviceLimits::Limit>> limitOptions(std::string useDefault,
                                                              const std::vector<std::int64_t>& values,
                                                              std::string (*label)(std::int64_t)) {
  // The first entry's tag is none, so picking "Use Default" passes none on as the limit rather
  // than the default's number.
  std::vector<labels::Option<DeviceLimits::Limit>> options{{std::nullopt, std::move(useDefault)}};
  for (auto value : values) options.push_back({value, label(value)});
  return options;
}

}  // namespace

bool hasDeviceLimits(const ClientSummary& client, bool webRTCEnabled) {
  return webRTCEnabled && client.usesWebRTC && client.device.has_value();
}

std::string defaultFrameRateLabel(std::int64_t framesPerSecond) {
  return "Use Default (" + frameRateOptionLabel(framesPerSecond) + ")";
}

std::string defaultBitrateLabel(std::int64_t megabitsPerSecond) {
  return "Use Default (" + bitrateOptionLabel(megabitsPerSecond) + ")";
}

std::string DeviceLimits::summary() const {
  std::string text;
  if (frameRate) text = frameRateOptionLabel(*frameRate);
  if (maxBitrate) text += (text.empty() ? "" : ", ") + bitrateOptionLabel(*maxBitrate);
  return text;
}

void DeviceLimits::chooseFrameRate(WebRTCFeed& feed, Limit value) const {
  // The call takes both limits at once; leaving out the snapshot's maxBitrate here would lose the
  // ceiling when only the frame rate is chosen.
  feed.setViewerLimits(value, maxBitrate, device, name);
}

void DeviceLimits::chooseMaxBitrate(WebRTCFeed& feed, Limit value) const {
  feed.setViewerLimits(frameRate, value, device, name);
}

std::optional<DeviceLimits> deviceLimits(const ClientSummary& client, bool webRTCEnabled, const ViewerLimitsMap& stored,
                                         std::int64_t defaultFrameRate, std::int64_t defaultMaxBitrate) {
  if (!hasDeviceLimits(client, webRTCEnabled)) return std::nullopt;
  // hasDeviceLimits has just found a device key, which the dereference relies on.
  DeviceLimits limits{.device = *client.device, .name = client.name};
  if (auto found = stored.find(limits.device); found != stored.end()) {
    limits.custom = true;
    limits.frameRate = found->second.frameRate;
    limits.maxBitrate = found->second.maxBitrate;
  }
  limits.frameRateOptions =
      limitOptions(defaultFrameRateLabel(defaultFrameRate), kDeviceFrameRates, frameRateOptionLabel);
  limits.bitrateOptions = limitOptions(defaultBitrateLabel(defaultMaxBitrate), kDeviceBitrates, bitrateOptionLabel);
  return limits;
}

std::optional<DeviceLimits> deviceLimits(const ClientSummary& client, const WebRTCFeed& feed) {
  // Checked here as well because the arguments below are all evaluated before the inner check
  // runs; a viewer without limits leaves the feed's other values unread.
  if (!hasDeviceLimits(client, feed.isEnabled())) return std::nullopt;
  return deviceLimits(client, true, feed.viewerLimits(), feed.frameRate(), feed.maxBitrate());
}

}  // namespace jx
