#include "platform/webrtc/LossBasedBitrate.h"

#include <algorithm>
#include <cmath>

namespace jx::rtc {

void LossBasedBitrate::setBounds(std::int64_t minBitrate, std::optional<std::int64_t> currentBitrate,
                                 std::int64_t maxBitrate) {
  min_ = std::max<std::int64_t>(minBitrate, 0);
  max_ = std::max(maxBitrate, min_);
  estimate_ = clamp(static_cast<double>(currentBitrate.value_or(estimate_)));
}

std::int64_t LossBasedBitrate::update(double fractionLost, double elapsedSeconds) {
  if (!std::isfinite(fractionLost) || !std::isfinite(elapsedSeconds) || elapsedSeconds <= 0) return estimate_;
  fractionLost = std::clamp(fractionLost, 0.0, 1.0);
  elapsedSeconds = std::min(elapsedSeconds, 5.0);
  const double now = static_cast<double>(estimate_);
  if (fractionLost < growLoss)
    estimate_ = clamp(now * (1 + growthPerSecond * elapsedSeconds));
  else if (fractionLost > backOffLoss)
    estimate_ = clamp(now * (1 - 0.5 * fractionLost));
  return estimate_;
}

std::int64_t LossBasedBitrate::clamp(double value) const {
  if (!std::isfinite(value)) return max_;
  return std::clamp(static_cast<std::int64_t>(std::min(value, 9.0e18)), min_, max_);
}

}  // namespace jx::rtc
