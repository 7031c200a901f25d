/*
 * Compares the browser settings with each preset in turn; the presets differ only in the H.264
 * ceiling, 3 or 8 Mbit/s, so at most one can match, and encryption rules out both.
 */
#include "sharing/BrowserPreset.h"

namespace jx {

std::int64_t h264MaxBitrate(BrowserPreset preset) { return preset == BrowserPreset::tv ? 3 : 8; }

std::optional<BrowserPreset> matchingBrowserPreset(const BrowserSettings& settings) {
  if (settings.encryptsBrowsers) return std::nullopt;
  for (auto preset : kBrowserPresets) {
    if (settings.webRTCEnabled && settings.webRTCIsH264 && settings.webRTCMaxBitrate == h264MaxBitrate(preset) &&
        settings.webRTCFrameRate == 30 && settings.webRTCLowestLatency && !settings.webRTCRetina &&
        settings.jpegFrameRate == 30 && !settings.jpegMaxBitrate)
      return preset;
  }
  return std::nullopt;
}

}  // namespace jx
