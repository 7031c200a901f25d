#pragma once
// Where something a test looks for lies in a picture (a painted square, a window's colour): the bounding box of the
// points that match. Header only.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/x11/DisplayServices.h"

namespace jx::test {

// The smallest rectangle that holds every point (x, y) of `area` that `match(x, y)` accepts; none when it accepts
// none.
template <class Match>
std::optional<DisplayRect> boundingBox(const DisplayRect& area, Match&& match) {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
  for (std::int64_t y = area.y; y < area.maxY(); ++y)
    for (std::int64_t x = area.x; x < area.maxX(); ++x) {
      if (!match(x, y)) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  if (right < 0) return std::nullopt;
  return DisplayRect{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace jx::test
