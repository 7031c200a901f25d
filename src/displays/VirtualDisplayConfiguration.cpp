/*
 * Validates a virtual display's settings, turns them into a descriptor for creating the display,
 * and converts them to and from JSON. Building a descriptor first runs the range checks, and its
 * later narrowing to 32 bits relies on them. Reading JSON checks types, the UUID and the placement
 * name but not the ranges, so a configuration that loads can still be refused when its descriptor
 * is made. The product and serial numbers are computed from size, density and slot, which gives
 * equal settings the same numbers on every run.
 */
#include "displays/VirtualDisplayConfiguration.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

#include "displays/DisplayPreset.h"

namespace jx {

namespace {

using Configuration = VirtualDisplayConfiguration;

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a in 64 bits: xor the byte in, then multiply, with overflow wrapping modulo 2^64. The bytes
// are taken as unsigned, because a negative char would be sign-extended and change the upper bits.
// Display identities are built from this result, so another hash would give existing displays new
// numbers.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

// Rounds half away from zero into the 64-bit range (a point from the platform is always well inside it).
std::int64_t roundedCoordinate(double value) {
  // NaN and both infinities become 0, because converting them to an integer is undefined.
  if (!std::isfinite(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  // The largest 64-bit integer becomes 2^63 as a double, which is one too large to convert back.
  // Equality must therefore clamp as well.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

// Sizes a user can pick or type in either density: the presets of both lists span them.
const DisplayPreset::SizeLimits& customSizeLimits() {
  // Computed on the first call and kept for the life of the process. The range runs from the
  // smaller lower bound to the larger upper bound of the two lists, so a size can be accepted even
  // if it lies outside the range of its own density.
  static const DisplayPreset::SizeLimits limits = [] {
    auto standard = DisplayPreset::SizeLimits::fromPresets(DisplayPreset::standard());
    auto retina = DisplayPreset::SizeLimits::fromPresets(DisplayPreset::retina());
    DisplayPreset::SizeLimits both;
    both.width = {std::min(standard.width.lowerBound, retina.width.lowerBound),
                  std::max(standard.width.upperBound, retina.width.upperBound)};
    both.height = {std::min(standard.height.lowerBound, retina.height.lowerBound),
                   std::max(standard.height.upperBound, retina.height.upperBound)};
    return both;
  }();
  return limits;
}

constexpr std::pair<Configuration::Placement, std::string_view> kPlacements[] = {
    {Configuration::Placement::left, "left"},
    {Configuration::Placement::right, "right"},
    {Configuration::Placement::above, "above"},
    {Configuration::Placement::below, "below"},
};

}  // namespace

// A value missing from the table is written as "right", whereas the reverse lookup returns none
// for unknown text.
std::string_view rawValue(Configuration::Placement placement) {
  for (const auto& [value, text] : kPlacements)
    if (value == placement) return text;
  return "right";
}

std::optional<Configuration::Placement> placementFromRawValue(std::string_view text) {
  for (const auto& [value, raw] : kPlacements)
    if (raw == text) return value;
  return std::nullopt;
}

std::string describe(Configuration::Problem problem) {
  const auto& limits = customSizeLimits();
  switch (problem) {
    case Configuration::Problem::sizeOutsideLimits:
      return "the size is outside " + limits.rangeLabel();
    case Configuration::Problem::refreshRateOutOfRange:
      return "the refresh rate is not between 0 and 1000 Hz";
  }
  return "unknown problem";
}

Configuration::Position Configuration::Position::fromPoint(double x, double y) {
  return {roundedCoordinate(x), roundedCoordinate(y)};
}

std::string Configuration::sizeLabel() const {
  return fmt::format("{} \u00D7 {}{}", width, height, hiDPI ? " HiDPI" : "");
}

std::string Configuration::refreshRateLabel() const {
  double truncated = std::trunc(refreshRate);
  // The bound of 9e18 lies just below 2^63, so the cast can't overflow. A rate of 59.94 gives "59
  // Hz"; huge or non-finite values are formatted as doubles instead.
  if (std::isfinite(truncated) && std::fabs(truncated) < 9e18)
    return fmt::format("{} Hz", static_cast<std::int64_t>(truncated));
  return fmt::format("{:.0f} Hz", truncated);
}

// HiDPI doubles both the pixels and the density, so the physical size is the same either way: a
// width of 1920 gives about 443 mm as 3840 ÷ 220 × 25.4 or as 1920 ÷ 110 × 25.4.
JXDisplayDescriptor::Size Configuration::sizeInMillimeters() const {
  if (hiDPI)
    return {static_cast<double>(width * 2) / 220.0 * 25.4, static_cast<double>(height * 2) / 220.0 * 25.4};
  return {static_cast<double>(width) / 110.0 * 25.4, static_cast<double>(height) / 110.0 * 25.4};
}

Configuration::Identity Configuration::displayIdentity() const {
  // For 1920 by 1080 in HiDPI at slot 1 the key is "1920x1080|true|slot 1". The exact text
  // matters, since a change to its format changes the hash. Name, refresh rate and placement are
  // left out, so editing them keeps the identity, while two displays of equal size and density
  // need different slots to be told apart.
  std::string key = fmt::format("{}x{}|{}|slot {}", width, height, hiDPI ? "true" : "false", slot);
  // A standard 3840-wide display differs from a hiDPI one of the same size in its first (3841) mode.
  if (!hiDPI && width == 3840) key += "|wider";
  std::uint64_t hash = fnv1a64(key);
  // The product number takes bits 32 to 47 and the serial number the low 32 bits. Setting the
  // lowest bit makes both odd and so never zero: 0x1234 becomes 0x1235.
  return {static_cast<std::uint32_t>((hash >> 32) & 0xFFFF) | 1U, static_cast<std::uint32_t>(hash) | 1U};
}

std::optional<Configuration::Problem> Configuration::problem() const {
  const auto& limits = customSizeLimits();
  if (!limits.width.contains(width) || !limits.height.contains(height)) return Problem::sizeOutsideLimits;
  // NaN would pass both comparisons, as each is false for it, so the finite test is needed.
  if (!std::isfinite(refreshRate) || refreshRate <= 0 || refreshRate > 1000) return Problem::refreshRateOutOfRange;
  return std::nullopt;
}

Expected<JXDisplayDescriptor, Configuration::Problem> Configuration::makeDescriptor() const {
  // Must come before the conversions below, which would silently cut off values too large for 32
  // bits.
  if (auto found = problem()) return Unexpected(*found);
  JXDisplayDescriptor descriptor;
  descriptor.name = name;
  // Inside the limits every value below fits 32 bits with room to spare.
  auto u32 = [](std::int64_t value) { return static_cast<std::uint32_t>(value); };
  bool wider = !hiDPI && width == 3840;
  if (hiDPI) {
    // The pixel limits double but the mode added below stays in points: 1920 by 1080 in HiDPI
    // gives limits of 3840 by 2160 and a mode of 1920 by 1080.
    descriptor.maxPixelsWide = u32(2 * width);
    descriptor.maxPixelsHigh = u32(2 * height);
  } else {
    // The limit has to cover the extra 3841-wide mode added below. The condition for it must match
    // the one in displayIdentity, which marks the same displays in their key.
    descriptor.maxPixelsWide = u32(wider ? 3841 : width);
    descriptor.maxPixelsHigh = u32(height);
  }
  descriptor.sizeInMillimeters = sizeInMillimeters();
  descriptor.hiDPI = hiDPI;
  descriptor.vendorID = kVirtualDisplayVendorID;
  auto identity = displayIdentity();
  descriptor.productID = identity.productNumber;
  descriptor.serialNumber = identity.serialNumber;
  auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  // The wider mode goes in front of the real size, so such a display has two modes and others have
  // one.
  if (wider) descriptor.modes.emplace_back(3841, h, refreshRate);
  descriptor.modes.emplace_back(w, h, refreshRate);
  return descriptor;
}

json::Json Configuration::toJson() const {
  json::Json object = json::Json::object();
  object["id"] = id.string();
  object["name"] = name;
  object["width"] = width;
  object["height"] = height;
  object["hiDPI"] = hiDPI;
  // A whole rate is written as an integer (60, not 60.0).
  double whole = std::trunc(refreshRate);
  // Below 9e15, just under 2^53, a double holds whole numbers exactly, so the integer loses
  // nothing. NaN is unequal to itself and takes the other branch.
  if (whole == refreshRate && std::fabs(whole) < 9e15)
    object["refreshRate"] = static_cast<std::int64_t>(whole);
  else
    object["refreshRate"] = refreshRate;
  object["placement"] = std::string(rawValue(placement));
  object["slot"] = slot;
  // The key is left out when there is no position, which fromJson reads back as none.
  if (lastPosition) object["lastPosition"] = json::Json{{"x", lastPosition->x}, {"y", lastPosition->y}};
  return object;
}

json::Result<Configuration> Configuration::fromJson(const json::Json& object) {
  Configuration configuration;
  auto fail = [](std::string message) { return Unexpected(json::Error{std::move(message)}); };

  auto id = json::required<std::string>(object, "id");
  if (!id) return fail(id.error().message);
  auto uuid = Uuid::parse(*id);
  if (!uuid) return fail("\"id\": not a UUID");
  configuration.id = *uuid;

  auto name = json::required<std::string>(object, "name");
  auto width = json::required<std::int64_t>(object, "width");
  auto height = json::required<std::int64_t>(object, "height");
  auto hiDPI = json::required<bool>(object, "hiDPI");
  // Optional fields have two layers: the outer one fails when reading the value fails, the inner
  // one is empty when there is no value. The checks below test the outer layer, and the defaults
  // are applied to the inner one.
  auto refreshRate = json::optional<double>(object, "refreshRate");
  auto placement = json::optional<std::string>(object, "placement");
  auto slot = json::optional<std::int64_t>(object, "slot");
  auto lastPosition = json::optional<json::Json>(object, "lastPosition");
  if (!name) return fail(name.error().message);
  if (!width) return fail(width.error().message);
  if (!height) return fail(height.error().message);
  if (!hiDPI) return fail(hiDPI.error().message);
  if (!refreshRate) return fail(refreshRate.error().message);
  if (!placement) return fail(placement.error().message);
  if (!slot) return fail(slot.error().message);
  if (!lastPosition) return fail(lastPosition.error().message);

  configuration.name = *name;
  configuration.width = *width;
  configuration.height = *height;
  configuration.hiDPI = *hiDPI;
  configuration.refreshRate = refreshRate->value_or(60);
  if (*placement) {
    // An unknown name fails the whole read instead of falling back, while an absent one leaves the
    // placement a new configuration starts with.
    auto value = placementFromRawValue(**placement);
    if (!value) return fail("\"placement\": unknown placement \"" + **placement + "\"");
    configuration.placement = *value;
  }
  configuration.slot = slot->value_or(1);
  if (*lastPosition) {
    // Once a position is given, both coordinates are required; the prefix on the message shows
    // that the faulty key is the nested one.
    auto x = json::required<std::int64_t>(**lastPosition, "x");
    auto y = json::required<std::int64_t>(**lastPosition, "y");
    if (!x) return fail("\"lastPosition\": " + x.error().message);
    if (!y) return fail("\"lastPosition\": " + y.error().message);
    configuration.lastPosition = Position{*x, *y};
  }
  return configuration;
}

}  // namespace jx

// Mixes in the same fields that toJson writes. A new field that counts for equality can be left
// out here without breaking lookups, but a field that equality ignores must not be added, or equal
// configurations could hash differently.
std::size_t std::hash<jx::VirtualDisplayConfiguration>::operator()(
    const jx::VirtualDisplayConfiguration& c) const noexcept {
  std::size_t seed = std::hash<jx::Uuid>()(c.id);
  // The shifted seed makes the order count, so swapping width and height normally gives another
  // hash.
  auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  combine(std::hash<std::string>()(c.name));
  combine(std::hash<std::int64_t>()(c.width));
  combine(std::hash<std::int64_t>()(c.height));
  combine(c.hiDPI);
  combine(std::hash<double>()(c.refreshRate));
  combine(static_cast<std::size_t>(c.placement));
  combine(std::hash<std::int64_t>()(c.slot));
  // An absent position adds nothing, which normally sets it apart from a position at 0, 0.
  if (c.lastPosition) {
    combine(std::hash<std::int64_t>()(c.lastPosition->x));
    combine(std::hash<std::int64_t>()(c.lastPosition->y));
  }
  return seed;
}
