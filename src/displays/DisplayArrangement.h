#pragma once
// Every change the system makes to the arrangement of the displays, and the geometry behind the arrangement
// map. No state beyond the display services it works on: each call reads the displays as they stand.
// Coordinates are the global display space (origin at the main display's top-left, y downward).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

class DisplayArrangement {
 public:
  // A refused change: the step that failed and its code (the server's, or one chosen here).
  struct Failure {
    std::string operation;
    std::int32_t error = 0;
    // "<operation> failed with CGError <code>"
    std::string description() const;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // A point in the global display space; the map hands over fractional drop points.
  struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct Size {
    double width = 0;
    double height = 0;
  };

  static constexpr std::size_t kMaxOnlineDisplays = 32;
  // Codes of this class's own failures.
  static constexpr std::int32_t kNoConfiguration = 1000;
  static constexpr std::int32_t kModeNotFound = 1001;

  explicit DisplayArrangement(DisplayServices& displays) : displays_(displays) {}

  // The displays that are on, in the server's order, at most 32; empty when the server does not answer.
  std::vector<DisplayId> onlineDisplays() const;
  // One display as it stands now, or none when it is not online.
  std::optional<DisplayInfo> display(DisplayId id) const;
  // The display's bounds; an empty rectangle at (0, 0) when it is not online.
  DisplayRect bounds(DisplayId id) const;
  // The main display's number, 0 when no display is online.
  DisplayId mainDisplayID() const;

  // Moves every listed display to its origin in one transaction; an empty map does nothing. X keeps no
  // arrangement across sessions, so a permanent change lasts as long as the server, like any other.
  Expected<void, Failure> applyOrigins(const std::map<DisplayId, Point>& origins, bool permanently) const;
  // Moves the display beside everything else in `others` (and the main display), by placement: left or right
  // level with the main display's top, above or below level with its left edge. Ends its mirroring first when
  // it mirrors a display of `others`.
  Expected<void, Failure> placeDisplay(DisplayId display, VirtualDisplayConfiguration::Placement placement,
                                       const std::vector<DisplayId>& others) const;
  // Makes the display the main one; its origin becomes (0, 0) and the others keep their places around it.
  Expected<void, Failure> makeMain(DisplayId display) const;
  // Switches to the first one-to-one mode of exactly width × height at the rate, else of any rate.
  Expected<void, Failure> setMode(DisplayId display, std::int64_t width, std::int64_t height, double refreshRate) const;

  // Whether a display could stand at `rect`: it overlaps none of `others` and shares a stretch of edge
  // with one of them.
  static bool isValidPosition(const DisplayRect& rect, const std::vector<DisplayRect>& others);
  // The candidate origins of a dragged display of `size` dropped at `proposed` against one other display,
  // snapped to its edges or centre within `distance`: right of, left of, below and above it.
  static std::array<Point, 4> snappedOrigin(Size size, Point proposed, const DisplayRect& other, double distance);

 private:
  Expected<void, Failure> run(const DisplayConfiguration& configuration) const;

  DisplayServices& displays_;
};

}  // namespace jx
