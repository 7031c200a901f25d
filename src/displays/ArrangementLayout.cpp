/*
 * Computes where screens appear on the arrangement map and where a dragged one lands.
 * arrangementFrames turns the screen list into frames by id, and fitArrangement derives from them
 * the scale and offsets that map() applies. arrangementSnapTarget goes the other way, dividing a
 * drag in map points by the scale to work in screen points. Nothing here keeps state, so a layout
 * is only valid for the frames and map size it was made from.
 */
#include "displays/ArrangementLayout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace jx {

// Subtracting the bounds' origin handles screens left of or above zero: with bounds.x -1000, scale
// 0.1 and offsetX 8, a screen at x 0 maps to 108.
ArrangedScreen::Frame ArrangementLayout::map(const ArrangedScreen::Frame& frame) const {
  return {offsetX + (frame.x - bounds.x) * scale, offsetY + (frame.y - bounds.y) * scale, frame.width * scale,
          frame.height * scale};
}

ArrangementFrames arrangementFrames(const std::vector<ArrangedScreen>& screens,
                                    std::optional<std::pair<DisplayId, DisplayArrangement::Point>> dropped) {
  ArrangementFrames frames;
  for (const auto& screen : screens) {
    // A display listed twice keeps its first frame, so ids stay unique in the result.
    if (frameOf(frames, screen.id)) continue;
    frames.emplace_back(screen.id, screen.frame);
  }
  // Only the origin is replaced; a dropped id that is no longer listed changes nothing.
  if (dropped) {
    for (auto& [id, frame] : frames) {
      if (id != dropped->first) continue;
      frame.x = dropped->second.x;
      frame.y = dropped->second.y;
    }
  }
  return frames;
}

// The pointer leads into `frames` and is valid only until that vector changes or goes away.
const ArrangedScreen::Frame* frameOf(const ArrangementFrames& frames, DisplayId id) {
  for (const auto& [frameID, frame] : frames)
    if (frameID == id) return &frame;
  return nullptr;
}

std::optional<ArrangementLayout> fitArrangement(const ArrangementFrames& frames, double width, double height) {
  bool any = false;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const auto& [id, frame] : frames) {
    // A frame of no size adds nothing to the union (as a null rectangle would not).
    if (!(frame.width > 0) || !(frame.height > 0)) continue;
    // The first usable frame sets the bounds outright; starting from the zeros would pull the
    // point (0, 0) into every union.
    if (!any) {
      minX = frame.x;
      minY = frame.y;
      maxX = frame.x + frame.width;
      maxY = frame.y + frame.height;
      any = true;
      continue;
    }
    minX = std::min(minX, frame.x);
    minY = std::min(minY, frame.y);
    maxX = std::max(maxX, frame.x + frame.width);
    maxY = std::max(maxY, frame.y + frame.height);
  }
  if (!any || !(maxX - minX > 0) || !(maxY - minY > 0)) return std::nullopt;
  ArrangementLayout layout;
  layout.bounds = {minX, minY, maxX - minX, maxY - minY};
  // The tighter axis decides. A 3840 by 1080 union on a 400 by 200 map gives 384 / 3840 = 0.1
  // against 184 / 1080, about 0.17, so the scale is 0.1 and the offsets become 8 and 46.
  layout.scale = std::min((width - 2 * kArrangementMargin) / layout.bounds.width,
                          (height - 2 * kArrangementMargin) / layout.bounds.height);
  // A map of 16 points or less has no room inside its margins: no layout rather than a scale of zero or less,
  // which every later division by the scale would turn into infinities.
  if (!std::isfinite(layout.scale) || !(layout.scale > 0)) return std::nullopt;
  layout.offsetX = (width - layout.bounds.width * layout.scale) / 2;
  layout.offsetY = (height - layout.bounds.height * layout.scale) / 2;
  if (!std::isfinite(layout.offsetX) || !std::isfinite(layout.offsetY)) return std::nullopt;
  return layout;
}

namespace {

// Strict on both axes: a shared edge or corner is no overlap.
bool overlaps(double x, double y, double width, double height, const ArrangedScreen::Frame& other) {
  return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
}

// Rounds to the whole numbers DisplayRect takes. Only the snapping uses this; the overlap test
// works on the unrounded frames.
DisplayRect rectOf(const ArrangedScreen::Frame& frame) {
  return {static_cast<std::int64_t>(std::llround(frame.x)), static_cast<std::int64_t>(std::llround(frame.y)),
          static_cast<std::int64_t>(std::llround(frame.width)), static_cast<std::int64_t>(std::llround(frame.height))};
}

}  // namespace

std::optional<DisplayArrangement::Point> arrangementSnapTarget(DisplayId id, const ArrangementFrames& frames,
                                                               const ArrangementLayout& layout, double dx, double dy) {
  const auto* own = frameOf(frames, id);
  if (!own || !(layout.scale > 0) || !std::isfinite(layout.scale)) return std::nullopt;
  // At scale 0.1 a drag of 30 map points moves the screen 300 screen points.
  const DisplayArrangement::Point proposed{own->x + dx / layout.scale, own->y + dy / layout.scale};
  std::optional<DisplayArrangement::Point> best;
  double bestDistance = std::numeric_limits<double>::infinity();
  bool anyOther = false;
  for (const auto& [otherID, other] : frames) {
    if (otherID == id) continue;
    anyOther = true;
    // The snap distance is converted too, so it feels the same at any zoom: 8 map points are 80
    // screen points at scale 0.1.
    const auto candidates = DisplayArrangement::snappedOrigin({own->width, own->height}, proposed, rectOf(other),
                                                              kArrangementSnapDistance / layout.scale);
    for (const auto& candidate : candidates) {
      bool free = true;
      // Tests all other screens, including the one snapped to, since a spot flush with one may
      // cover another.
      for (const auto& [thirdID, third] : frames) {
        if (thirdID == id) continue;
        if (overlaps(candidate.x, candidate.y, own->width, own->height, third)) {
          free = false;
          break;
        }
      }
      if (!free) continue;
      const double distance = std::hypot(candidate.x - proposed.x, candidate.y - proposed.y);
      // The first of equally near candidates stays.
      if (distance < bestDistance) {
        bestDistance = distance;
        best = candidate;
      }
    }
  }
  if (!anyOther) return std::nullopt;
  // Still empty when no candidate was free, so callers must handle a drag without a landing place.
  return best;
}

ArrangedScreen::Frame arrangementTile(const ArrangedScreen::Frame& mapped) {
  // A mapped width of 100 gives a tile of 96. Below 12 the minimum takes over: a width of 6 gives
  // 8, so a tiny screen's tile reaches past its mapped edge.
  return {mapped.x + 2, mapped.y + 2, std::max(mapped.width - 4, 8.0), std::max(mapped.height - 4, 8.0)};
}

}  // namespace jx
