#pragma once
// The browser WebRTC feed as the sharing controller drives it: started with sharing, stopped when sharing
// goes off, told when a display's watchers change, and the settings the browser presets read and set.
// This slot keeps the settings in memory and sends nothing; the WebRTC feed takes its place.

#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "core/Executors.h"
#include "core/Observed.h"
#include "core/Uuid.h"
#include "protocol/RawValue.h"

namespace jx {

enum class WebRTCCodec { h264, vp8 };

template <>
struct RawValues<WebRTCCodec> {
  static constexpr std::array<std::string_view, 2> texts{"h264", "vp8"};
  static constexpr std::optional<WebRTCCodec> fallback = std::nullopt;
};

class WebRTCFeedSlot {
 public:
  static constexpr std::int64_t kDefaultFrameRate = 30;
  static constexpr std::int64_t kDefaultMaxBitrate = 8;  // Mbit/s, for a codec without a stored ceiling

  virtual ~WebRTCFeedSlot() = default;

  virtual Task<void> start() { co_return; }
  virtual void stopAll() {}
  virtual Task<void> refreshDisplay(Uuid display) {
    (void)display;
    co_return;
  }

  // Observed settings (read inside withObservationTracking to follow them).
  virtual bool isEnabled() const { return isEnabled_.get(); }
  virtual void setIsEnabled(bool on) { isEnabled_.set(on); }
  virtual WebRTCCodec codec() const { return codec_.get(); }
  virtual std::int64_t frameRate() const { return frameRate_.get(); }
  virtual bool lowestLatency() const { return lowestLatency_.get(); }
  virtual bool retina() const { return retina_.get(); }
  virtual void setRetina(bool on) { retina_.set(on); }
  // The current codec's ceiling in Mbit/s.
  virtual std::int64_t maxBitrate() const {
    const auto& ceilings = maxBitrates_.get();
    auto found = ceilings.find(codec_.get());
    return found == ceilings.end() ? kDefaultMaxBitrate : found->second;
  }
  // Stores the ceiling for `codec`, selects it, then sets frame rate and lowest latency.
  virtual void applyPreset(WebRTCCodec codec, std::int64_t maxBitrate, std::int64_t frameRate, bool lowestLatency) {
    auto ceilings = maxBitrates_.get();
    ceilings[codec] = maxBitrate;
    maxBitrates_.set(std::move(ceilings));
    codec_.set(codec);
    frameRate_.set(frameRate);
    lowestLatency_.set(lowestLatency);
  }
  // h264, 30 fps, lowest latency on, Retina off and every ceiling 8 Mbit/s.
  virtual bool isAtDefaults() const {
    for (const auto& [codec, ceiling] : maxBitrates_.get())
      if (ceiling != kDefaultMaxBitrate) return false;
    return codec_.get() == WebRTCCodec::h264 && frameRate_.get() == kDefaultFrameRate && lowestLatency_.get() &&
           !retina_.get();
  }
  virtual void resetToDefaults() {
    codec_.set(WebRTCCodec::h264);
    maxBitrates_.set({});
    frameRate_.set(kDefaultFrameRate);
    lowestLatency_.set(true);
    retina_.set(false);
  }

 private:
  Observed<bool> isEnabled_{true};
  Observed<WebRTCCodec> codec_{WebRTCCodec::h264};
  Observed<std::int64_t> frameRate_{kDefaultFrameRate};
  Observed<bool> lowestLatency_{true};
  Observed<bool> retina_{false};
  Observed<std::map<WebRTCCodec, std::int64_t>> maxBitrates_;
};

}  // namespace jx
