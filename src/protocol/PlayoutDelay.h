#pragma once
// The receiving side's jitter estimator: from each frame's capture time and arrival time it keeps a target transit
// time that absorbs the network's jitter without holding frames back longer than needed. Transit times include the
// offset between the two clocks; only their differences matter, so the offset cancels out.

#include <cstdint>
#include <deque>
#include <optional>

namespace jx {

class PlayoutDelay {
 public:
  struct Sample {
    std::int64_t arrival = 0;
    std::int64_t transit = 0;
  };

  static constexpr std::int64_t windowMicros = 3'000'000;
  static constexpr std::int64_t marginMicros = 15'000;
  static constexpr std::int64_t capMicros = 200'000;
  static constexpr std::int64_t fallMicrosPerSecond = 20'000;

  // Times in microseconds since 1970 on each side's clock. Records the frame and returns the new target transit.
  // Differences that do not fit in 64 bits saturate instead of wrapping.
  std::int64_t update(std::int64_t arrivalMicros, std::int64_t captureMicros);

  // The extra delay held back for jitter: the target minus the smallest transit kept; nothing before the first
  // update.
  std::optional<std::int64_t> delay() const;

  std::optional<std::int64_t> transit() const { return transit_; }
  std::optional<std::int64_t> lastArrival() const { return lastArrival_; }
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::deque<Sample> samples_;
  std::optional<std::int64_t> lastArrival_;
  std::optional<std::int64_t> transit_;
};

}  // namespace jx
