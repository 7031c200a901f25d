#pragma once
// How many entries and chunks a sending transfer may have unacknowledged. Without video the window opens
// by one per acknowledgement up to 128; while video plays on either end it is delay-based: at most 4 on
// entry, one more per window's worth of acknowledgements up to 32, halved when the round trip rises more
// than 8 ms above the lowest of the last ten seconds. A plain value fed once per matching acknowledgement.

#include <cstdint>
#include <optional>
#include <vector>

#include "transfer/FileMessage.h"

namespace jx {

struct FileWindowController {
  struct Sample {
    std::int64_t second = 0;
    std::int64_t rtt = 0;
    bool operator==(const Sample&) const = default;
  };

  static constexpr std::int64_t maxWindow = 128;
  static constexpr std::int64_t videoEntryWindow = 4;
  static constexpr std::int64_t maxVideoWindow = 32;
  static constexpr std::int64_t smallestHalvedWindow = 2;
  static constexpr std::int64_t allowedRiseMicros = 8000;
  static constexpr std::int64_t minimumCutSpacingMicros = 50000;
  static constexpr std::int64_t minimumSpanSeconds = 10;

  std::int64_t window = FileTransferLimits::initialWindow;
  // The smallest round trip of each second with an acknowledgement in the last ten, oldest first.
  std::vector<Sample> recentMinimums;
  bool videoWasPlaying = false;
  // The last halving or switch into video mode.
  std::int64_t lastCut = -(std::int64_t(1) << 62);
  std::int64_t acksSinceGrowth = 0;

  // `rtt` and `now` in microseconds (monotonic); `video`: the ack's flag or this side's own.
  void onAck(std::int64_t rtt, std::int64_t now, bool video);
  void recordSample(std::int64_t rtt, std::int64_t now);
  std::optional<std::int64_t> minimumRTT() const;
};

}  // namespace jx
