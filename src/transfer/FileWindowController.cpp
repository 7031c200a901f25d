/*
 * Keeps a sender's window in step with its acknowledgements. Each one first updates the minimum
 * per second, then either grows the window, switches it into video mode or compares the round trip
 * with that minimum. Times must not run backwards, as samples and cuts are dated by them.
 */
#include "transfer/FileWindowController.h"

#include <algorithm>

namespace jx {

void FileWindowController::recordSample(std::int64_t rtt, std::int64_t now) {
  const std::int64_t second = now / 1'000'000;
  // At second 20 a sample from second 11 stays and one from second 10 goes.
  std::erase_if(recentMinimums, [&](const Sample& sample) { return second - sample.second > minimumSpanSeconds - 1; });
  if (!recentMinimums.empty() && recentMinimums.back().second == second)
    recentMinimums.back().rtt = std::min(recentMinimums.back().rtt, rtt);
  else
    recentMinimums.push_back({second, rtt});
}

std::optional<std::int64_t> FileWindowController::minimumRTT() const {
  if (recentMinimums.empty()) return std::nullopt;
  return std::min_element(recentMinimums.begin(), recentMinimums.end(),
                          [](const Sample& a, const Sample& b) { return a.rtt < b.rtt; })
      ->rtt;
}

void FileWindowController::onAck(std::int64_t rtt, std::int64_t now, bool video) {
  const std::int64_t r = std::max<std::int64_t>(rtt, 0);
  // Recorded in every mode, so the minimum is known when video starts.
  recordSample(r, now);
  if (!video) {
    videoWasPlaying = false;
    window = std::min(window + 1, maxWindow);
    return;
  }
  if (!videoWasPlaying) {
    videoWasPlaying = true;
    window = std::min(window, videoEntryWindow);
    acksSinceGrowth = 0;
    lastCut = now;
    return;
  }
  const auto minimum = minimumRTT();
  if (minimum && r > *minimum + allowedRiseMicros) {
    acksSinceGrowth = 0;
    // A round trip of 80 ms spaces cuts by 80 ms, one of 20 ms by 50 ms, so one rise in delay
    // isn't punished by every acknowledgement.
    const std::int64_t spacing = r > minimumCutSpacingMicros ? r : minimumCutSpacingMicros;
    if (now - lastCut >= spacing) {
      // 7 becomes 3, but 3 becomes 2 rather than 1.
      window = window < 6 ? smallestHalvedWindow : window / 2;
      lastCut = now;
    }
    return;
  }
  if (++acksSinceGrowth >= window) {
    window = std::min(window + 1, maxVideoWindow);
    acksSinceGrowth = 0;
  }
}

}  // namespace jx
