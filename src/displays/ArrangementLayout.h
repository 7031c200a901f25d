#pragma once
// The geometry of the arrangement map, apart from its drawing: how the screens' frames fit the map, where a
// dragged screen lands (snapped flush against an edge of another screen), and how a screen's rectangle maps
// into the map. Coordinates of screens are the global display space in points; the map's are its own points.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "displays/ArrangedScreen.h"
#include "displays/DisplayArrangement.h"

namespace jx {

// The screens' frames by display number, in the order the screens were listed.
using ArrangementFrames = std::vector<std::pair<DisplayId, ArrangedScreen::Frame>>;

struct ArrangementLayout {
  ArrangedScreen::Frame bounds;  // the union of the frames
  double scale = 1;              // map points per screen point
  double offsetX = 0;
  double offsetY = 0;

  // A screen rectangle in map coordinates.
  ArrangedScreen::Frame map(const ArrangedScreen::Frame& frame) const;
  friend bool operator==(const ArrangementLayout&, const ArrangementLayout&) = default;
};

// The map's margin around the arrangement, on each side.
inline constexpr double kArrangementMargin = 8;
// How close, in map points, a dragged screen snaps to another screen's edges and centre.
inline constexpr double kArrangementSnapDistance = 8;

// The screens' frames, with the one dropped a moment ago at its drop origin (until the list is read again).
ArrangementFrames arrangementFrames(const std::vector<ArrangedScreen>& screens,
                                    std::optional<std::pair<DisplayId, DisplayArrangement::Point>> dropped);
const ArrangedScreen::Frame* frameOf(const ArrangementFrames& frames, DisplayId id);

// The arrangement scaled to fit `width` × `height` with the margin and centred; none when there is nothing
// to draw (no frames, an empty union) or the map is too small to hold anything (16 points or less on a side).
std::optional<ArrangementLayout> fitArrangement(const ArrangementFrames& frames, double width, double height);

// Where screen `id` lands after a drag of (dx, dy) map points: the candidate flush against another screen
// nearest to where it was dropped that overlaps no other screen (an edge or a corner in common is no
// overlap); none without one.
std::optional<DisplayArrangement::Point> arrangementSnapTarget(DisplayId id, const ArrangementFrames& frames,
                                                               const ArrangementLayout& layout, double dx, double dy);

// A tile's rectangle for a mapped screen: 2 points in from every edge (a 4-point gap between neighbours), at
// least 8 by 8 points.
ArrangedScreen::Frame arrangementTile(const ArrangedScreen::Frame& mapped);

}  // namespace jx
