/*
 * Keeps a sliding window of frame transit times and derives a target from its spread: the smallest
 * transit plus jitter and a margin, with the sum of those two capped. A higher target takes effect
 * at once, while a fall is limited by the time since the last arrival. Pruning works from the
 * front of the queue, so it relies on calls coming in arrival order.
 */
#include "protocol/PlayoutDelay.h"

#include <algorithm>
#include <limits>

namespace jx {

namespace {

// Arrival and capture come from two clocks, one of them across the network: keep hostile values from wrapping.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::int64_t PlayoutDelay::update(std::int64_t arrivalMicros, std::int64_t captureMicros) {
  // The new sample's own age is 0, so pruning stops there at the latest and minmax gets a
  // non-empty range.
  samples_.push_back({arrivalMicros, saturatingSubtract(arrivalMicros, captureMicros)});
  while (saturatingSubtract(arrivalMicros, samples_.front().arrival) > windowMicros) samples_.pop_front();

  const auto [minimum, maximum] = std::ranges::minmax(samples_, {}, &Sample::transit);
  const std::int64_t jitter = saturatingSubtract(maximum.transit, minimum.transit);
  // Transits from 50,000 to 80,000 give a jitter of 30,000; with the margin of 15,000 the target
  // is 95,000.
  std::int64_t target = saturatingAdd(minimum.transit, std::min(saturatingAdd(jitter, marginMicros), capMicros));

  if (transit_ && lastArrival_ && target < *transit_) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, saturatingSubtract(arrivalMicros, *lastArrival_));
    // elapsed * 20,000 / 1,000,000 without overflowing the product.
    const std::int64_t allowance =
        elapsed / 1'000'000 * fallMicrosPerSecond + elapsed % 1'000'000 * fallMicrosPerSecond / 1'000'000;
    // After 500,000 microseconds the target may fall by at most 10,000; with no time elapsed it
    // cannot fall.
    target = std::max(target, saturatingSubtract(*transit_, allowance));
  }
  transit_ = target;
  lastArrival_ = arrivalMicros;
  return target;
}

std::optional<std::int64_t> PlayoutDelay::delay() const {
  if (!transit_ || samples_.empty()) return std::nullopt;
  const auto minimum = std::ranges::min(samples_, {}, &Sample::transit);
  return saturatingSubtract(*transit_, minimum.transit);
}

}  // namespace jx
