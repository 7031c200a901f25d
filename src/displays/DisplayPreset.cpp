/*
 * Supplies the ready-made display sizes and what is needed to show, compare and bound them. The
 * device table feeds buildList, which produces the Retina and Standard lists by adding each list's
 * own common sizes; the table and both lists are function-local statics, created on first use and
 * then shared by reference. Family texts and fallback symbols come from one small table, and
 * systemImage uses that fallback when the given SymbolImages has no icon for the device.
 * SizeLimits reduces a list to its extremes.
 */
#include "displays/DisplayPreset.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

namespace jx {

namespace {

using Family = DisplayPreset::Family;

// Ties a family to its raw text and to the symbol used when no device icon can be found.
struct FamilyInfo {
  Family family;
  std::string_view raw;
  std::string_view fallback;
};

constexpr std::array<FamilyInfo, 4> kFamilies = {{
    {Family::mac, "Mac", "laptopcomputer"},
    {Family::iPad, "iPad", "ipad.landscape"},
    {Family::iPhone, "iPhone", "iphone.landscape"},
    {Family::common, "Common Sizes", "display"},
}};

// Each Family value needs a row in kFamilies, because the search result is dereferenced without a
// test for the end.
const FamilyInfo& infoOf(Family family) {
  return *std::find_if(kFamilies.begin(), kFamilies.end(), [&](const FamilyInfo& info) { return info.family == family; });
}

// Devices come first, in table order, then the common sizes. Device pixels are halved in both
// lists, whatever hiDPI says, and an odd count rounds down: 2556 × 1179 becomes 1278 × 589. Common
// sizes are taken as given and carry no device.
std::vector<DisplayPreset> buildList(bool hiDPI,
                                     std::initializer_list<std::tuple<const char*, std::int64_t, std::int64_t>> common) {
  std::vector<DisplayPreset> presets;
  for (const auto& device : DisplayPreset::devices())
    presets.push_back({device.name, device.family, device.pixelWidth / 2, device.pixelHeight / 2, hiDPI, device});
  for (const auto& [name, width, height] : common)
    presets.push_back({name, Family::common, width, height, hiDPI, std::nullopt});
  return presets;
}

// The running seed enters every step, so order matters: 1280 then 720 generally hashes differently
// from 720 then 1280.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::string_view rawValue(Family family) { return infoOf(family).raw; }
std::string_view fallbackSymbol(Family family) { return infoOf(family).fallback; }

std::optional<Family> familyFromRawValue(std::string_view text) {
  // The comparison is case-sensitive: "iPad" matches, "ipad" gives nothing.
  for (const auto& info : kFamilies)
    if (info.raw == text) return info.family;
  return std::nullopt;
}

std::optional<std::filesystem::path> BundledSymbolImages::iconFor(std::string_view symbol) const {
  // A slash or a leading dot is refused before a path is built, so the name refers to an entry
  // directly in the icons folder. Inner dots are fine: "ipad.landscape" leads to
  // icons/ipad.landscape.svg.
  if (symbol.empty() || symbol.find('/') != std::string_view::npos || symbol.starts_with(".")) return std::nullopt;
  auto path = folder_ / "icons" / (std::string(symbol) + ".svg");
  // With an error code the check does not throw for a path that cannot be examined; such an icon
  // counts as absent.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

// Sizes are in pixels with the longer side first. Row order is the order of the presets in both
// lists, so a new row shows up in both at its place here.
const std::vector<DisplayPreset::Device>& DisplayPreset::devices() {
  // Middle dots (U+00B7) in two names are part of the product names.
  static const std::vector<Device> table = {
      {"MacBook Neo", Family::mac, "laptopcomputer", 2408, 1506},
      {"MacBook Air 13-inch", Family::mac, "laptopcomputer", 2560, 1664},
      {"MacBook Air 15-inch", Family::mac, "laptopcomputer", 2880, 1864},
      {"MacBook Pro 14-inch", Family::mac, "laptopcomputer", 3024, 1964},
      {"MacBook Pro 16-inch", Family::mac, "laptopcomputer", 3456, 2234},
      {"iMac 24-inch", Family::mac, "desktopcomputer", 4480, 2520},
      {"Studio Display", Family::mac, "display", 5120, 2880},
      {"iPad Pro 13-inch", Family::iPad, "ipad.landscape", 2752, 2064},
      {"iPad Pro 11-inch", Family::iPad, "ipad.landscape", 2420, 1668},
      {"iPad Air 13-inch", Family::iPad, "ipad.landscape", 2732, 2048},
      {"iPad Air 11-inch \u00B7 iPad", Family::iPad, "ipad.landscape", 2360, 1640},
      {"iPad mini", Family::iPad, "ipad.landscape", 2316, 1512},
      {"iPhone Duo (Closed)", Family::iPhone, "iphone.duo", 1782, 1398},
      {"iPhone Duo (Partially Open)", Family::iPhone, "iphone.duo.open.partial.portrait", 1878, 1278},
      {"iPhone Duo (Open)", Family::iPhone, "iphone.duo.open.landscape", 2434, 1878},
      {"iPhone 18 Pro Max", Family::iPhone, "iphone.landscape", 2868, 1320},
      {"iPhone 18 Pro \u00B7 iPhone 17", Family::iPhone, "iphone.landscape", 2622, 1206},
      {"iPhone Air", Family::iPhone, "iphone.landscape", 2736, 1260},
      {"iPhone 17e", Family::iPhone, "iphone.landscape", 2532, 1170},
      {"iPhone 16", Family::iPhone, "iphone.landscape", 2556, 1179},
  };
  return table;
}

const std::vector<DisplayPreset>& DisplayPreset::retina() {
  static const std::vector<DisplayPreset> list = buildList(
      true, {{"720p", 1280, 720}, {"WXGA", 1280, 800}, {"WXGA+", 1440, 900}, {"1080p", 1920, 1080}, {"1440p", 2560, 1440}});
  return list;
}

const std::vector<DisplayPreset>& DisplayPreset::standard() {
  static const std::vector<DisplayPreset> list = buildList(
      false,
      {{"720p", 1280, 720}, {"1080p", 1920, 1080}, {"1440p", 2560, 1440}, {"Ultrawide", 3440, 1440}, {"4K", 3840, 2160}});
  return list;
}

// The scale suffix keeps equal sizes from the two lists apart: 1080p ends in @2x in the Retina
// list and @1x in the Standard one.
std::string DisplayPreset::id() const {
  return fmt::format("{}|{}x{}@{}x", name, width, height, hiDPI ? 2 : 1);
}

std::string DisplayPreset::systemImage(const SymbolImages& symbols) const {
  // Common sizes have no device, so they go straight to the family's symbol without a lookup.
  if (device && symbols.iconFor(device->systemImage)) return device->systemImage;
  return std::string(fallbackSymbol(family));
}

DisplayPreset::SizeLimits DisplayPreset::SizeLimits::fromPresets(const std::vector<DisplayPreset>& presets) {
  SizeLimits limits;
  // An empty list keeps both ranges at 0 to 0; the iterators below could not be dereferenced.
  if (presets.empty()) return limits;
  // Width and height are searched separately, so a bound pair need not be a real preset. In the
  // Retina list the least width, 891, and the least height, 585, come from two different iPhones.
  auto [minWidth, maxWidth] = std::minmax_element(presets.begin(), presets.end(),
                                                   [](const auto& a, const auto& b) { return a.width < b.width; });
  auto [minHeight, maxHeight] = std::minmax_element(presets.begin(), presets.end(),
                                                    [](const auto& a, const auto& b) { return a.height < b.height; });
  limits.width = {minWidth->width, maxWidth->width};
  limits.height = {minHeight->height, maxHeight->height};
  return limits;
}

std::string DisplayPreset::SizeLimits::rangeLabel() const {
  return fmt::format("{} \u00D7 {} to {} \u00D7 {}", width.lowerBound, height.lowerBound, width.upperBound,
                     height.upperBound);
}

}  // namespace jx

std::size_t std::hash<jx::DisplayPreset>::operator()(const jx::DisplayPreset& preset) const noexcept {
  std::size_t seed = std::hash<std::string>()(preset.name);
  jx::combine(seed, static_cast<std::size_t>(preset.family));
  jx::combine(seed, std::hash<std::int64_t>()(preset.width));
  jx::combine(seed, std::hash<std::int64_t>()(preset.height));
  jx::combine(seed, preset.hiDPI);
  // A preset without a device adds nothing here. The device's family is left out of the hash,
  // which can only cause collisions: equal presets still hash alike, as unordered containers
  // require.
  if (preset.device) {
    jx::combine(seed, std::hash<std::string>()(preset.device->name));
    jx::combine(seed, std::hash<std::string>()(preset.device->systemImage));
    jx::combine(seed, std::hash<std::int64_t>()(preset.device->pixelWidth));
    jx::combine(seed, std::hash<std::int64_t>()(preset.device->pixelHeight));
  }
  return seed;
}
