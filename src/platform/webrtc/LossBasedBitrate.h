#pragma once
// The outgoing bandwidth estimate of a connection, kept by the layer itself since webrtcbin keeps none. It starts at
// the current value it is given, grows while the viewer reports (almost) no loss and backs off in proportion to the
// loss it reports, always within its bounds. Not thread-safe; its owner locks.

#include <cstdint>
#include <optional>

#include "platform/webrtc/DefaultBitrates.h"

namespace jx::rtc {

class LossBasedBitrate {
 public:
  // Loss below this counts as none; above `backOffLoss` the estimate falls.
  static constexpr double growLoss = 0.02;
  static constexpr double backOffLoss = 0.10;
  // Growth per second of loss-free reports.
  static constexpr double growthPerSecond = 0.25;

  // A missing current value keeps the estimate, held within the new bounds.
  void setBounds(std::int64_t minBitrate, std::optional<std::int64_t> currentBitrate, std::int64_t maxBitrate);
  // One loss report: the fraction of packets lost (0 to 1) over `elapsedSeconds`. Returns the new estimate.
  std::int64_t update(double fractionLost, double elapsedSeconds);

  std::int64_t estimate() const { return estimate_; }
  std::int64_t minBitrate() const { return min_; }
  std::int64_t maxBitrate() const { return max_; }

 private:
  std::int64_t clamp(double value) const;

  std::int64_t min_ = kDefaultMinBitrate;
  std::int64_t max_ = kDefaultMaxBitrate;
  std::int64_t estimate_ = kDefaultStartBitrate;
};

}  // namespace jx::rtc
