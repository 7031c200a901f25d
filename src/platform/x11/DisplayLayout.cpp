/*
 * Turns a list of output records into named displays, and a requested configuration into a layout,
 * working on values alone with no call to a server. Root coordinates become global ones by
 * subtracting the origin of the main output, and both describeDisplays and planConfiguration get
 * that output from mainOutput, so they agree on where (0, 0) lies. A plan is built in a map keyed
 * by display id, changed there, and then shifted back to non-negative root coordinates. The rest
 * computes mode timings whose clock reproduces the requested refresh rate, and builds or checks
 * the names of modes and outputs. No state is kept between calls.
 */
#include "platform/x11/DisplayLayout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/AsciiCase.h"
#include "platform/x11/Edid.h"

namespace jx {

const DisplayInfo* findDisplay(const std::vector<DisplayInfo>& displays, DisplayId id) {
  auto it = std::find_if(displays.begin(), displays.end(), [id](const DisplayInfo& d) { return d.id == id; });
  // The pointer leads into the caller's vector, so it lasts only until that vector is resized or
  // destroyed.
  return it == displays.end() ? nullptr : &*it;
}

const DisplayInfo* mainDisplay(const std::vector<DisplayInfo>& displays) {
  auto it = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isMain; });
  return it == displays.end() ? nullptr : &*it;
}

namespace {

// The match is anchored at the start of the name, so "eDP-1" counts as a panel while "DP-1" does
// not.
bool isBuiltinName(std::string_view name) {
  return startsWithIgnoringAsciiCase(name, "eDP") || startsWithIgnoringAsciiCase(name, "LVDS") ||
         startsWithIgnoringAsciiCase(name, "DSI");
}

// Output names behind which no connector stands: the dummy driver's, a driver's virtual outputs, Xwayland's.
// A person never plugged anything into them, so they name nothing the person knows.
bool namesAConnector(std::string_view outputName) {
  return !outputName.empty() && !startsWithIgnoringAsciiCase(outputName, "DUMMY") &&
         !startsWithIgnoringAsciiCase(outputName, "VIRTUAL") && !startsWithIgnoringAsciiCase(outputName, "XWAYLAND");
}

// The name a display has of its own; empty when only its place can name it.
std::string ownName(const DisplayInfo& display) {
  // A virtual display made with an empty name yields an empty string here, and nameDisplays then
  // gives it a name by place like any other.
  if (display.isVirtual) return display.name;
  if (display.isBuiltin) return "Built-in Display";
  // An EDID that does not parse, or that carries no name, falls through to the connector name.
  if (auto edid = parseEdid(display.edid); edid && !edid->name.empty()) return edid->name;
  if (namesAConnector(display.outputName)) return display.outputName;
  return {};
}

// The main display first, then the other screens in output order, then the virtual displays.
std::vector<DisplayInfo*> inPlaceOrder(std::vector<DisplayInfo>& displays) {
  // These pointers refer to the elements of `displays`, so the vector must not grow or be
  // reordered while the result is in use.
  std::vector<DisplayInfo*> order;
  for (auto& display : displays) order.push_back(&display);
  // The sort has to be stable: displays of equal rank keep their output order, which the "(1)",
  // "(2)" numbers and "Display N" depend on.
  std::stable_sort(order.begin(), order.end(), [](const DisplayInfo* a, const DisplayInfo* b) {
    // isMain is tested first, so a virtual display that is the main one still takes the first
    // place.
    auto rank = [](const DisplayInfo* display) { return display->isMain ? 0 : display->isVirtual ? 2 : 1; };
    return rank(a) < rank(b);
  });
  return order;
}

}  // namespace

// Works in two passes, because whether the first of several equal names needs a number is known
// only once all names are counted. Reads isMain, isVirtual, isBuiltin, edid and the output name,
// so these must be filled in beforehand.
void nameDisplays(std::vector<DisplayInfo>& displays) {
  const auto order = inPlaceOrder(displays);
  std::map<std::string, int> screensNamed;
  for (std::size_t place = 0; place < order.size(); ++place) {
    DisplayInfo& display = *order[place];
    display.localizedName = ownName(display);
    // The place counts every display, including those with a name of their own: a nameless screen
    // after a built-in main display becomes "Display 2", not "Display 1".
    if (display.localizedName.empty()) display.localizedName = fmt::format("Display {}", place + 1);
    // Virtual displays are left out of the count, so one that shares a monitor's name causes no
    // numbering.
    if (!display.isVirtual) ++screensNamed[display.localizedName];
  }
  // Two monitors of one model: each keeps the name and gets its number in the order above.
  std::map<std::string, int> counted;
  for (DisplayInfo* display : order) {
    if (display->isVirtual || screensNamed[display->localizedName] < 2) continue;
    // The number is taken while the name is still the bare key; once the suffix is added, the
    // lookup would miss. Two screens named "Panel" become "Panel (1)" and "Panel (2)".
    const int number = ++counted[display->localizedName];
    display->localizedName += fmt::format(" ({})", number);
  }
}

namespace {

// Returns the primary output if it is active, else the first active one, else null. A null result
// therefore means that no output is active.
const OutputRecord* mainOutput(const std::vector<OutputRecord>& outputs, DisplayId primary) {
  const OutputRecord* first = nullptr;
  for (const auto& output : outputs) {
    if (!output.rootBounds) continue;
    if (output.id == primary) return &output;
    if (!first) first = &output;
  }
  return first;
}

}  // namespace

std::vector<DisplayInfo> describeDisplays(const std::vector<OutputRecord>& outputs, DisplayId primary) {
  std::vector<DisplayInfo> displays;
  const OutputRecord* main = mainOutput(outputs, primary);
  if (!main) return displays;
  DisplayPoint offset = main->rootBounds->origin();

  for (const auto& output : outputs) {
    if (!output.rootBounds) continue;
    DisplayInfo display;
    display.id = output.id;
    display.outputName = output.outputName;
    display.name = output.name;
    display.rootBounds = *output.rootBounds;
    // With the main output at root x 1920, an output at root x 0 gets global x -1920. The size is
    // unaffected.
    display.bounds = {output.rootBounds->x - offset.x, output.rootBounds->y - offset.y, output.rootBounds->width,
                      output.rootBounds->height};
    // Compares addresses, not ids, so exactly one record is marked main. This works because `main`
    // points into the same vector the loop walks by reference.
    display.isMain = &output == main;
    display.isBuiltin = isBuiltinName(output.outputName);
    display.isVirtual = output.isVirtual;
    // If the current mode id is not in the list, the mode keeps its default values, with id 0.
    for (const auto& mode : output.modes)
      if (mode.id == output.currentModeId) display.mode = mode;
    display.identity = output.identity;
    display.edid = output.edid;
    displays.push_back(std::move(display));
  }

  // Displays sharing one rectangle show one picture: the main display, else the first, is the original.
  for (auto& display : displays) {
    // Each display also meets itself in the inner loop, so `original` is set and `members` is at
    // least 1 afterwards. Whole rectangles are compared: displays with one origin but different
    // sizes form no mirror set.
    const DisplayInfo* original = nullptr;
    int members = 0;
    for (const auto& other : displays) {
      if (other.rootBounds != display.rootBounds) continue;
      ++members;
      if (!original || other.isMain) original = &other;
    }
    display.inMirrorSet = members > 1;
    // The original keeps mirrorOf at 0 although inMirrorSet is true for it as well.
    if (members > 1 && original->id != display.id) display.mirrorOf = original->id;
  }
  nameDisplays(displays);
  return displays;
}

namespace {

using Placements = std::map<DisplayId, OutputPlacement>;

Unexpected<ConfigurationFailure> configurationFailure(ConfigurationStep step, DisplayId display, int code,
                                                      std::string message) {
  return Unexpected(ConfigurationFailure{step, display, code, std::move(message)});
}

// The active outputs where they stand now, in the global space (the main display's origin at 0,0).
Placements currentPlacements(const std::vector<OutputRecord>& outputs, DisplayId primary) {
  const OutputRecord* main = mainOutput(outputs, primary);
  // Without a main output nothing is active, so the zero offset is never applied and the result is
  // empty.
  DisplayPoint offset = main ? main->rootBounds->origin() : DisplayPoint{};
  Placements placed;
  for (const auto& output : outputs) {
    if (!output.rootBounds) continue;
    DisplayRect global = *output.rootBounds;
    global.x -= offset.x;
    global.y -= offset.y;
    placed[output.id] = OutputPlacement{output.id, global, output.currentModeId};
  }
  return placed;
}

// Each change's mode and origin, then each mirror onto its original's origin.
Expected<void, ConfigurationFailure> applyChanges(Placements& placed, const std::vector<OutputRecord>& outputs,
                                                  const DisplayConfiguration& configuration) {
  // Null is returned only for an id not in `outputs`. The ids in `placed` all come from there, so
  // after the check on `placed` the result can be dereferenced.
  auto recordOf = [&](DisplayId id) -> const OutputRecord* {
    for (const auto& output : outputs)
      if (output.id == id) return &output;
    return nullptr;
  };
  for (const auto& [id, change] : configuration.changes) {
    // Must come before the uses of placed[id] below, which would otherwise insert an empty
    // placement for an unknown display.
    if (!placed.count(id))
      return configurationFailure(stepOf(change), id, kBadMatch, fmt::format("display {} is not active", id));
    if (change.modeId) {
      const auto& modes = recordOf(id)->modes;
      std::uint32_t wanted = *change.modeId;
      auto mode = std::find_if(modes.begin(), modes.end(), [wanted](const DisplayMode& m) { return m.id == wanted; });
      if (mode == modes.end())
        return configurationFailure(ConfigurationStep::mode, id, kBadValue,
                                    fmt::format("display {} has no mode {}", id, *change.modeId));
      placed[id].modeId = mode->id;
      // Despite its name, rootBounds holds global coordinates at this stage; placeOnScreen turns
      // them into root coordinates. A new mode changes the size and leaves the origin alone.
      placed[id].rootBounds.width = mode->pixelWidth;
      placed[id].rootBounds.height = mode->pixelHeight;
    }
    if (change.origin) {
      placed[id].rootBounds.x = change.origin->x;
      placed[id].rootBounds.y = change.origin->y;
    }
  }
  // A second pass, so that a mirror lands where its original stands after this transaction's
  // moves, whatever the order of their ids. It overrides an origin given in the same change.
  for (const auto& [id, change] : configuration.changes) {
    if (!change.mirrorOf || *change.mirrorOf == 0) continue;
    auto original = placed.find(*change.mirrorOf);
    if (original == placed.end() || *change.mirrorOf == id)
      return configurationFailure(ConfigurationStep::mirror, id, kBadMatch,
                                  fmt::format("display {} cannot mirror display {}", id, *change.mirrorOf));
    // Only the origin is copied. The mirror keeps its own mode and size, so describeDisplays
    // reports a mirror set only if the sizes agree too.
    placed[id].rootBounds.x = original->second.rootBounds.x;
    placed[id].rootBounds.y = original->second.rootBounds.y;
  }
  return {};
}

// The placements moved so that the top-left one is at 0,0, in output order, and the screen that holds them.
Expected<void, ConfigurationFailure> placeOnScreen(LayoutPlan& plan, const Placements& placed,
                                                   const std::vector<OutputRecord>& outputs) {
  // Needs at least one placement, or the minimum stays at the largest integer; planConfiguration
  // returns early when there is none.
  std::int64_t minX = std::numeric_limits<std::int64_t>::max(), minY = minX;
  for (const auto& [id, placement] : placed) {
    minX = std::min(minX, placement.rootBounds.x);
    minY = std::min(minY, placement.rootBounds.y);
  }
  // Walks `outputs` because the map is sorted by id, while the plan promises output order. Two
  // 1920-wide displays at global x -1920 and 0 move to 0 and 1920, which makes the screen 3840
  // wide.
  for (const auto& output : outputs) {
    auto it = placed.find(output.id);
    if (it == placed.end()) continue;
    OutputPlacement placement = it->second;
    placement.rootBounds.x -= minX;
    placement.rootBounds.y -= minY;
    plan.screenWidth = std::max(plan.screenWidth, placement.rootBounds.maxX());
    plan.screenHeight = std::max(plan.screenHeight, placement.rootBounds.maxY());
    plan.placements.push_back(placement);
  }
  if (plan.screenWidth > kMaxScreenSide || plan.screenHeight > kMaxScreenSide)
    return configurationFailure(
        ConfigurationStep::complete, 0, kBadMatch,
        fmt::format("a {}x{} screen is larger than X allows", plan.screenWidth, plan.screenHeight));
  return {};
}

}  // namespace

Expected<LayoutPlan, ConfigurationFailure> planConfiguration(const std::vector<OutputRecord>& outputs,
                                                             DisplayId primary,
                                                             const DisplayConfiguration& configuration) {
  // All changes are made to this local copy, so a refusal halfway leaves nothing behind for the
  // caller.
  Placements placed = currentPlacements(outputs, primary);
  if (auto applied = applyChanges(placed, outputs, configuration); !applied) return Unexpected(applied.error());
  LayoutPlan plan;
  // The given primary is passed on unchecked, even when it is 0 or inactive; only a newly
  // requested one must be active.
  plan.primary = primary;
  if (configuration.primary) {
    if (!placed.count(*configuration.primary))
      return configurationFailure(ConfigurationStep::primary, *configuration.primary, kBadMatch,
                                  fmt::format("display {} is not active", *configuration.primary));
    plan.primary = *configuration.primary;
  }
  // With no active output the plan has no placements and a 0x0 screen.
  if (placed.empty()) return plan;
  if (auto onScreen = placeOnScreen(plan, placed, outputs); !onScreen) return Unexpected(onScreen.error());
  return plan;
}

ConfigurationStep stepOf(const DisplayChange& change) {
  if (change.modeId) return ConfigurationStep::mode;
  // A change that asks for nothing at all is also counted as an origin step, so every change has a
  // step to report.
  if (change.origin || !change.mirrorOf) return ConfigurationStep::origin;
  return ConfigurationStep::mirror;
}

std::map<DisplayId, ConfigurationStep> stepsOf(const DisplayConfiguration& configuration) {
  std::map<DisplayId, ConfigurationStep> steps;
  for (const auto& [id, change] : configuration.changes) steps[id] = stepOf(change);
  return steps;
}

DisplayPoint placeRightOfAll(const std::vector<OutputRecord>& outputs, DisplayId primary) {
  const OutputRecord* main = mainOutput(outputs, primary);
  if (!main) return {};
  // Works in root space, where planned layouts have no negative coordinates, so 0 serves as the
  // starting edge. With a 1920-wide main display at (0, 0) and nothing further right, the result
  // is (1920, 0).
  std::int64_t right = 0;
  for (const auto& output : outputs)
    if (output.rootBounds) right = std::max(right, output.rootBounds->maxX());
  return {right, main->rootBounds->y};
}

namespace {

// The CVT vertical sync width by aspect ratio; 10 for any other shape.
std::uint32_t verticalSyncLines(std::uint64_t width, std::uint64_t height) {
  // Ratios are compared by cross-multiplying integers, so only exact shapes match: 1920x1080 gives
  // 17280 on both sides and 5 lines, while 1366x768 gives 12294 against 12288 and ends up with 10.
  if (width * 3 == height * 4) return 4;
  if (width * 9 == height * 16) return 5;
  if (width * 10 == height * 16) return 6;
  if (width * 4 == height * 5 || width * 9 == height * 15) return 7;
  return 10;
}

// p/q == rate for the smallest q up to 1000, when there is one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> asFraction(double rate) {
  // Equality is tested on doubles, so the fraction gives back the very same value: 59.94 is found
  // as 2997/50. A rate such as 60000/1001 has no match and yields nullopt.
  for (std::uint64_t q = 1; q <= 1000; ++q) {
    double p = std::round(rate * static_cast<double>(q));
    if (p >= 1 && p / static_cast<double>(q) == rate) return std::pair{static_cast<std::uint64_t>(p), q};
  }
  return std::nullopt;
}

}  // namespace

Expected<ModeTimings, std::string> reducedBlankingTimings(std::uint64_t width, std::uint64_t height,
                                                          double refreshRate) {
  if (width == 0 || height == 0 || width > kMaxScreenSide || height > kMaxScreenSide)
    return Unexpected(fmt::format("{}x{} is not a size X can show", width, height));
  if (!std::isfinite(refreshRate) || refreshRate <= 0 || refreshRate > 1000)
    return Unexpected(fmt::format("{} Hz is not a refresh rate a display can have", refreshRate));

  // CVT 1.1 reduced blanking: 160 pixels of horizontal blanking, at least 460 µs of vertical blanking.
  constexpr double kMinVerticalBlankMicros = 460;
  constexpr std::uint64_t kFrontPorchLines = 3, kMinBackPorchLines = 6;
  std::uint64_t syncLines = verticalSyncLines(width, height);
  // Time per line once the minimum blanking is taken from the frame. The 1000 Hz limit above keeps
  // it positive, since a frame then lasts at least 1000 µs. For 1920x1080 at 60 Hz it is about
  // 15.006 µs.
  double linePeriodMicros = (1e6 / refreshRate - kMinVerticalBlankMicros) / static_cast<double>(height);
  // Rounding down and adding one keeps the blanking above the minimum: 460 / 15.006 is about
  // 30.65, which gives 31 lines and a vtotal of 1111.
  auto blankLines = static_cast<std::uint64_t>(std::floor(kMinVerticalBlankMicros / linePeriodMicros)) + 1;
  blankLines = std::max(blankLines, kFrontPorchLines + syncLines + kMinBackPorchLines);
  std::uint64_t htotal = width + 160;
  std::uint64_t vtotal = height + blankLines;

  // Choose the dot clock (and nudge htotal) so that clock / (htotal × vtotal) is exactly the rate.
  std::uint64_t dotClock = 0;
  if (auto fraction = asFraction(refreshRate)) {
    auto [p, q] = *fraction;
    // Widens the line until the pixels per frame divide by q, which takes fewer than q steps. For
    // 1920x1080 at 59.94 Hz, q is 50 and h goes from 2080 to 2100. The extra pixels lengthen the
    // blanking after the sync pulse.
    std::uint64_t h = htotal;
    while ((h * vtotal) % q != 0) ++h;
    // The division comes first and is exact thanks to the loop: 2100 × 1111 / 50 × 2997 is
    // 139846014 Hz.
    std::uint64_t candidate = h * vtotal / q * p;
    if (h <= 65535 && static_cast<double>(candidate) / static_cast<double>(h * vtotal) == refreshRate) {
      htotal = h;
      dotClock = candidate;
    }
  }
  // Without a usable fraction the clock is rounded to the nearest whole hertz, so the resulting
  // rate may differ slightly from the requested one.
  if (dotClock == 0) dotClock = static_cast<std::uint64_t>(std::llround(refreshRate * static_cast<double>(htotal * vtotal)));
  // Must precede the narrowing casts below, which would silently cut off larger values. A very low
  // rate can round the clock to 0, which is refused here too.
  if (dotClock == 0 || dotClock > std::numeric_limits<std::uint32_t>::max() || htotal > 65535 || vtotal > 65535)
    return Unexpected(fmt::format("{}x{} at {} Hz needs timings beyond what X can describe", width, height,
                                  refreshRate));

  ModeTimings timings;
  timings.dotClock = static_cast<std::uint32_t>(dotClock);
  timings.width = static_cast<std::uint16_t>(width);
  // The 160 blanking pixels are split into 48 before the sync pulse, 32 for the pulse and at least
  // 80 after it. A width of 1920 gives 1968, 2000 and an htotal of 2080 or more.
  timings.hsyncStart = static_cast<std::uint16_t>(width + 48);
  timings.hsyncEnd = static_cast<std::uint16_t>(width + 48 + 32);
  timings.htotal = static_cast<std::uint16_t>(htotal);
  timings.height = static_cast<std::uint16_t>(height);
  timings.vsyncStart = static_cast<std::uint16_t>(height + kFrontPorchLines);
  timings.vsyncEnd = static_cast<std::uint16_t>(height + kFrontPorchLines + syncLines);
  timings.vtotal = static_cast<std::uint16_t>(vtotal);
  return timings;
}

double refreshRateOf(std::uint32_t dotClock, std::uint32_t htotal, std::uint32_t vtotal) {
  if (htotal == 0 || vtotal == 0) return 0;
  // The totals are multiplied as doubles, because the product of two 32-bit values could overflow.
  // 138652800 / (2080 × 1111) gives 60.
  return static_cast<double>(dotClock) / (static_cast<double>(htotal) * static_cast<double>(vtotal));
}

// The closing dash keeps outputs apart: the prefix for DUMMY1 does not match a mode made for
// DUMMY10.
std::string virtualModePrefix(std::string_view outputName) { return fmt::format("jx-{}-", outputName); }

std::string virtualModeName(std::string_view outputName, std::uint64_t width, std::uint64_t height,
                            double refreshRate) {
  return fmt::format("{}{}x{}@{}", virtualModePrefix(outputName), width, height, refreshRate);
}

bool isSpareOutputName(std::string_view outputName) {
  // Unlike the name checks above, this one is case-sensitive.
  if (!outputName.starts_with("DUMMY")) return false;
  auto digits = outputName.substr(5);
  // Refusing a leading zero rules out "DUMMY0" and "DUMMY01", so each number has one spelling. The
  // two-digit limit also keeps `number` from overflowing.
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return false;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 15;
}

DisplayIdentity identityFromEdid(const std::vector<std::uint8_t>& edid) {
  auto info = parseEdid(edid);
  return info ? info->identity : DisplayIdentity{};
}

}  // namespace jx
