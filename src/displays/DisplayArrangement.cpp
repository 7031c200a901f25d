/*
 * Turns layout requests into display transactions and computes the geometry for dragging a
 * display. The changing methods each fill one DisplayConfiguration, from their arguments or from a
 * fresh reading of the displays, and pass it to run, which submits it and translates a refusal
 * into a Failure. An origin that does not fit or a mode that is not found is refused before run is
 * reached. The static functions work on plain rectangles and never touch the display services:
 * snappedOrigin proposes places, isValidPosition tests one.
 */
#include "displays/DisplayArrangement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace jx {
namespace {

using Failure = DisplayArrangement::Failure;

// The names the steps of a transaction are known by in failure messages. X makes a display main through its
// primary output; the step stands for the move to the global origin that makes a display main.
std::string operationOf(ConfigurationStep step) {
  switch (step) {
    case ConfigurationStep::begin:
      return "CGBeginDisplayConfiguration";
    case ConfigurationStep::origin:
      return "CGConfigureDisplayOrigin";
    case ConfigurationStep::mirror:
      return "CGConfigureDisplayMirrorOfDisplay";
    case ConfigurationStep::mode:
      return "CGConfigureDisplayWithDisplayMode";
    case ConfigurationStep::primary:
      return "CGConfigureDisplayOrigin";
    case ConfigurationStep::complete:
      return "CGCompleteDisplayConfiguration";
  }
  // Reached only by a value outside the listed steps, which is reported as the final step.
  return "CGCompleteDisplayConfiguration";
}

// Origins go to the server as 32-bit integers, truncated toward zero; anything else is refused here rather
// than wrapped.
std::optional<DisplayPoint> wholeOrigin(DisplayArrangement::Point point) {
  auto convert = [](double value) -> std::optional<std::int64_t> {
    // NaN and the infinities are refused first, because converting them to an integer is
    // undefined.
    if (!std::isfinite(value)) return std::nullopt;
    // Truncating before the range test lets 2147483647.9 through as 2147483647, while 2147483648.0
    // is refused.
    double truncated = std::trunc(value);
    if (truncated < std::numeric_limits<std::int32_t>::min() || truncated > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int64_t>(truncated);
  };
  auto x = convert(point.x), y = convert(point.y);
  if (!x || !y) return std::nullopt;
  return DisplayPoint{*x, *y};
}

// The comparisons are strict, so rectangles that merely touch do not overlap: one ending at x =
// 1920 and one starting there are neighbours.
bool overlaps(const DisplayRect& a, const DisplayRect& b) {
  return b.x < a.maxX() && a.x < b.maxX() && b.y < a.maxY() && a.y < b.maxY();
}

struct AxisSnap {
  double low;     // the other display's minimum on this axis
  double high;    // its maximum
  double length;  // the dragged display's length on this axis
};

// Clamps the proposed start so that the displays keep a shared stretch on this axis, then snaps it
// to the nearest of three alignments if that is close enough. With the other display at 0 to 1920,
// a length of 1280 and a distance of 40, the clamp range is -1216 to 1856 and the alignments are
// 0, 320 and 640; a drop at 610 becomes 640, one at 500 stays.
double snapAxis(AxisSnap axis, double proposed, double distance) {
  // The stretch is a quarter of the shorter length, at most 64: a length of 100 needs 25, a length
  // of 1280 needs 64.
  double minimumOverlap = std::min(0.25 * std::min(axis.high - axis.low, axis.length), 64.0);
  double clamped = std::max(proposed, axis.low - axis.length + minimumOverlap);
  clamped = std::min(clamped, axis.high - minimumOverlap);
  double start = axis.low;
  double end = axis.high - axis.length;
  double centre = (axis.low + axis.high - axis.length) / 2;
  // On a tie the start wins over the end, and below an edge wins over the centre.
  double edge = std::abs(end - clamped) < std::abs(start - clamped) ? end : start;
  double target = std::abs(centre - clamped) < std::abs(edge - clamped) ? centre : edge;
  return std::abs(target - clamped) <= distance ? target : clamped;
}

}  // namespace

std::string DisplayArrangement::Failure::description() const {
  return fmt::format("{} failed with CGError {}", operation, error);
}

std::vector<DisplayId> DisplayArrangement::onlineDisplays() const {
  std::vector<DisplayId> online;
  for (const auto& display : displays_.activeDisplays()) {
    if (online.size() == kMaxOnlineDisplays) break;
    online.push_back(display.id);
  }
  return online;
}

std::optional<DisplayInfo> DisplayArrangement::display(DisplayId id) const {
  auto active = displays_.activeDisplays();
  // The entry is copied out because the list searched here ends with the call.
  if (const DisplayInfo* found = findDisplay(active, id)) return *found;
  return std::nullopt;
}

DisplayRect DisplayArrangement::bounds(DisplayId id) const {
  auto found = display(id);
  return found ? found->bounds : DisplayRect{};
}

DisplayId DisplayArrangement::mainDisplayID() const {
  auto active = displays_.activeDisplays();
  const DisplayInfo* main = mainDisplay(active);
  return main ? main->id : 0;
}

Expected<void, Failure> DisplayArrangement::run(const DisplayConfiguration& configuration) const {
  auto applied = displays_.configure(configuration);
  if (!applied) return Unexpected(Failure{operationOf(applied.error().step), applied.error().code});
  return {};
}

Expected<void, Failure> DisplayArrangement::applyOrigins(const std::map<DisplayId, Point>& origins,
                                                         bool /*permanently*/) const {
  if (origins.empty()) return {};
  DisplayConfiguration configuration;
  // Every point is converted before anything is submitted, so one unusable origin refuses the
  // whole request and no display moves.
  for (const auto& [id, point] : origins) {
    auto origin = wholeOrigin(point);
    if (!origin) return Unexpected(Failure{"CGConfigureDisplayOrigin", kBadValue});
    configuration.changes[id].origin = *origin;
  }
  return run(configuration);
}

// Builds the box around the main display and `others`, then puts the display against one side of
// it. With the main display at (0, 0) sized 1920 × 1080 and another spanning x = 1920 to 3200,
// right gives (3200, 0), and left gives (-1280, 0) for a display 1280 wide.
Expected<void, Failure> DisplayArrangement::placeDisplay(DisplayId display,
                                                         VirtualDisplayConfiguration::Placement placement,
                                                         const std::vector<DisplayId>& others) const {
  auto active = displays_.activeDisplays();
  auto boundsOf = [&](DisplayId id) {
    const DisplayInfo* found = findDisplay(active, id);
    return found ? found->bounds : DisplayRect{};
  };
  const DisplayInfo* main = mainDisplay(active);
  DisplayRect mainBounds = main ? main->bounds : DisplayRect{};
  std::int64_t minX = mainBounds.x, minY = mainBounds.y, maxX = mainBounds.maxX(), maxY = mainBounds.maxY();
  for (DisplayId other : others) {
    // The display's own old position must not push the box outward.
    if (other == display) continue;
    DisplayRect rect = boundsOf(other);
    minX = std::min(minX, rect.x);
    minY = std::min(minY, rect.y);
    maxX = std::max(maxX, rect.maxX());
    maxY = std::max(maxY, rect.maxY());
  }
  // Origins are top-left corners, so left and above subtract the display's own size, while right
  // and below do not need it.
  DisplayRect own = boundsOf(display);
  DisplayPoint origin;
  using Placement = VirtualDisplayConfiguration::Placement;
  switch (placement) {
    case Placement::left:
      origin = {minX - own.width, mainBounds.y};
      break;
    case Placement::right:
      origin = {maxX, mainBounds.y};
      break;
    case Placement::above:
      origin = {mainBounds.x, minY - own.height};
      break;
    case Placement::below:
      origin = {mainBounds.x, maxY};
      break;
  }

  DisplayConfiguration configuration;
  DisplayChange& change = configuration.changes[display];
  const DisplayInfo* self = findDisplay(active, display);
  // The end of mirroring travels in the same change as the new origin. Mirroring of a display
  // outside `others` is left as it is.
  if (self && self->mirrorOf != 0 && std::find(others.begin(), others.end(), self->mirrorOf) != others.end())
    change.mirrorOf = 0;
  change.origin = origin;
  return run(configuration);
}

// Only the primary is set here; a refusal at that step is reported under the origin operation's
// name by operationOf.
Expected<void, Failure> DisplayArrangement::makeMain(DisplayId display) const {
  DisplayConfiguration configuration;
  configuration.primary = display;
  return run(configuration);
}

Expected<void, Failure> DisplayArrangement::setMode(DisplayId display, std::int64_t width, std::int64_t height,
                                                    double refreshRate) const {
  std::vector<DisplayMode> kept;
  // Comparing the pixel width with the requested width drops scaled modes: a 1920 × 1080 mode with
  // 3840 pixels across is not one-to-one.
  for (const auto& mode : displays_.modes(display))
    if (mode.width == width && mode.height == height && mode.pixelWidth == width) kept.push_back(mode);
  if (kept.empty()) return Unexpected(Failure{fmt::format("Finding a {} × {} mode", width, height), kModeNotFound});
  // Rates must be exactly equal, so asking for 60 when the list has 59.94 falls back to the first
  // mode kept.
  auto chosen =
      std::find_if(kept.begin(), kept.end(), [&](const DisplayMode& mode) { return mode.refreshRate == refreshRate; });
  if (chosen == kept.end()) chosen = kept.begin();
  DisplayConfiguration configuration;
  configuration.changes[display].modeId = chosen->id;
  return run(configuration);
}

bool DisplayArrangement::isValidPosition(const DisplayRect& rect, const std::vector<DisplayRect>& others) {
  // With no other display there is no edge to share, so no position counts as valid.
  if (others.empty()) return false;
  if (std::any_of(others.begin(), others.end(), [&](const DisplayRect& other) { return overlaps(rect, other); }))
    return false;
  // Touching needs both an equal edge and an overlap along it. Against a display at (0, 0) of 1920
  // × 1080, a rectangle at (1920, 1080) meets only the corner and fails, while one at (1920, 1079)
  // passes.
  return std::any_of(others.begin(), others.end(), [&](const DisplayRect& other) {
    bool verticalOverlap = other.y < rect.maxY() && rect.y < other.maxY();
    bool horizontalOverlap = other.x < rect.maxX() && rect.x < other.maxX();
    bool sideBySide = other.maxX() == rect.x || rect.maxX() == other.x;
    bool stacked = other.maxY() == rect.y || rect.maxY() == other.y;
    return (sideBySide && verticalOverlap) || (stacked && horizontalOverlap);
  });
}

// Each candidate fixes one coordinate by contact and takes the other from snapAxis. A 1280 × 720
// display dropped at (1900, 350) against 1920 × 1080 at (0, 0), with distance 20, gives (1920,
// 360) as its right-hand place. Further displays are not considered here, so a candidate may still
// overlap one of them.
std::array<DisplayArrangement::Point, 4> DisplayArrangement::snappedOrigin(Size size, Point proposed,
                                                                           const DisplayRect& other, double distance) {
  auto low = [](std::int64_t value) { return static_cast<double>(value); };
  double sx = snapAxis({low(other.x), low(other.maxX()), size.width}, proposed.x, distance);
  double sy = snapAxis({low(other.y), low(other.maxY()), size.height}, proposed.y, distance);
  // Rounding to whole numbers keeps the truncation in wholeOrigin from shifting a candidate: 359.6
  // becomes 360, not 359.
  auto point = [](double x, double y) { return Point{std::round(x), std::round(y)}; };
  return {point(low(other.maxX()), sy), point(low(other.x) - size.width, sy), point(sx, low(other.maxY())),
          point(sx, low(other.y) - size.height)};
}

}  // namespace jx
