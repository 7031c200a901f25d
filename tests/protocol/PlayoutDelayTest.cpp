/*
 * Drives the playout delay estimator with tables of arrival and transit times in microseconds and
 * checks the target it gives after each update. The target is the highest transit of the last
 * three seconds plus 15 ms, held to at most 200 ms above the lowest one. It rises at once but
 * falls by no more than 20 ms per second of arrival time, so each step depends on those before it.
 * The reported delay is the target minus the lowest transit in the window.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "protocol/PlayoutDelay.h"

namespace jx {
namespace {

// Captures are at a fixed base; each step gives the arrival and the transit, and the expected target and delay.
struct Step {
  std::int64_t arrival;
  std::int64_t transit;
  std::int64_t target;
  // Measured from the lowest transit still in the window: a target of 95,000 over a lowest transit
  // of 50,000 gives 45,000.
  std::optional<std::int64_t> delay;
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

TEST(PlayoutDelay, FollowsTheTable) {
  constexpr std::int64_t t0 = 1'700'000'000'000'000;
  const Scenario scenarios[] = {
      {"first frame: transit plus the 15 ms margin", {{t0, 50'000, 65'000, 15'000}}},
      {"jitter beyond the cap is held at 200 ms",
       {{t0, 50'000, 65'000, 15'000}, {t0 + 100'000, 450'000, 250'000, 200'000}}},
      {"a rising target takes effect at once", {{t0, 50'000, 65'000, 15'000}, {t0 + 10'000, 80'000, 95'000, 45'000}}},
      {"after the burst leaves the window the target falls by 20 ms per second",
       {{t0, 50'000, 65'000, 15'000},
        {t0 + 100'000, 450'000, 250'000, 200'000},
        {t0 + 3'100'001, 50'000, 250'000 - 60'000, 140'000},  // 3,000,001 us elapsed: 60,000 us allowance
        {t0 + 3'600'001, 50'000, 190'000 - 10'000, 130'000},  // 500,000 us: at most 10,000 us
        {t0 + 3'600'001, 50'000, 180'000, 130'000},           // same arrival: cannot fall at all
        {t0 + 100'000'000, 50'000, 65'000, 15'000}}},         // long enough: back to transit plus margin
      {"a sample exactly 3 s old stays in the window and still sets the minimum",
       {{t0, 50'000, 65'000, 15'000}, {t0 + 3'000'000, 100'000, 115'000, 65'000}}},
      {"a sample 3 s and 1 us old is dropped",
       {{t0, 50'000, 65'000, 15'000}, {t0 + 3'000'001, 100'000, 115'000, 15'000}}},
      {"arrival going backwards gives no allowance",
       {{t0, 450'000, 465'000, 15'000},
        {t0 + 3'000'001, 50'000, 405'000, 355'000},
        {t0 + 1'000'000, 50'000, 405'000, 355'000}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    PlayoutDelay estimator;
    // Without a sample there is no lowest transit to measure from, so the delay is empty rather
    // than zero.
    EXPECT_EQ(estimator.delay(), std::nullopt);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE(i);
      // The estimator takes a capture time, so the table's transit is turned back into one by
      // subtracting it from the arrival.
      EXPECT_EQ(estimator.update(step.arrival, step.arrival - step.transit), step.target);
      EXPECT_EQ(estimator.transit(), step.target);
      EXPECT_EQ(estimator.lastArrival(), step.arrival);
      EXPECT_EQ(estimator.delay(), step.delay);
    }
  }
}

TEST(PlayoutDelay, KeepsOnlyTheLastThreeSecondsOfSamples) {
  PlayoutDelay estimator;
  // The last arrival is 6,000,000, so the window reaches back to 3,000,000 inclusive.
  for (std::int64_t i = 0; i <= 600; ++i) estimator.update(i * 10'000, i * 10'000 - 30'000);
  ASSERT_EQ(estimator.samples().size(), 301u);  // 3,000,000 us at one frame every 10,000 us, both ends kept
  EXPECT_EQ(estimator.samples().front().arrival, 3'000'000);
  // A constant transit of 30,000 plus the 15,000 margin.
  EXPECT_EQ(estimator.transit(), 45'000);
}

TEST(PlayoutDelay, HostileCaptureTimesSaturateInsteadOfWrapping) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  PlayoutDelay estimator;
  // 1'000'000 minus the lowest int64 value does not fit in an int64, so the transit is held at the
  // maximum, and adding the margin must not wrap it.
  EXPECT_EQ(estimator.update(1'000'000, min), max);
  EXPECT_EQ(estimator.update(1'000'001, max), max);  // the highest transit still rules
  EXPECT_EQ(estimator.delay(), max);
  // This difference does fit, so it is stored exactly, as a large negative transit.
  EXPECT_EQ(estimator.samples().back().transit, 1'000'001 - max);
}

}  // namespace
}  // namespace jx
