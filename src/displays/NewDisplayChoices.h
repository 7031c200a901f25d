#pragma once
// What the windows and the tray menu show when a user makes or lists virtual displays, apart from any toolkit:
// the preset lists by density and family, the refresh-rate choices, the custom-size check and the Virtual
// Displays page's count line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "displays/DisplayPreset.h"

namespace jx {

class SettingsStore;

// Whether the new-display sheet chooses Retina (HiDPI); kept for every later sheet.
inline constexpr std::string_view kNewDisplayHiDPIKey = "newDisplayHiDPI";
// The kept choice; Standard until one is made.
bool storedNewDisplayRetina(const SettingsStore& settings);
// Keeps the sheet's choice: written when it differs from the kept one or none is kept yet.
void storeNewDisplayRetina(SettingsStore& settings, bool retina);

inline constexpr std::array<DisplayPreset::Family, 4> kPresetFamilies = {
    DisplayPreset::Family::mac, DisplayPreset::Family::iPad, DisplayPreset::Family::iPhone,
    DisplayPreset::Family::common};
// The symbol of a family's section heading.
std::string_view familySectionSymbol(DisplayPreset::Family family);
// The presets of the Retina or the Standard list.
const std::vector<DisplayPreset>& presetList(bool retina);
// The presets of one family of that list, in list order.
std::vector<DisplayPreset> presetsOf(DisplayPreset::Family family, bool retina);
// Preview points per display point that fit the family's largest preset into 104 by 54 points.
double presetTileScale(const std::vector<DisplayPreset>& presets);

// The refresh rates a display may have, and a rate's label ("60 Hz", the rate truncated).
inline constexpr std::array<double, 2> kRefreshRateChoices = {60, 120};
std::string refreshRateChoiceLabel(double rate);

// A decimal whole number with blanks (spaces and tabs) around it: an optional sign and at least one digit,
// within 64 bits; none for anything else.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

struct CustomSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const CustomSize&, const CustomSize&) = default;
};
// The typed size when both are whole numbers within the limits (both ends included).
std::optional<CustomSize> validCustomSize(std::string_view width, std::string_view height,
                                          const DisplayPreset::SizeLimits& limits);

// "No virtual displays yet", "1 virtual display", "3 virtual displays · 2 streaming".
std::string virtualDisplaysSubtitle(std::size_t displays, std::size_t streaming);

}  // namespace jx
