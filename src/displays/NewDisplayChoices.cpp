/*
 * Turns presets, stored settings and typed text into the values and strings a new-display form
 * needs. Functions here keep no state of their own: the density choice lives in the settings
 * store, and the same flag selects which preset list is read and then filtered by family. Typed
 * sizes pass through the whole-number parser before the limits are checked, so text that doesn't
 * parse and numbers out of range both come back as no size.
 */
#include "displays/NewDisplayChoices.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/SettingsStore.h"

namespace jx {

std::string_view familySectionSymbol(DisplayPreset::Family family) {
  switch (family) {
    case DisplayPreset::Family::mac:
      return "laptopcomputer";
    case DisplayPreset::Family::iPad:
      return "ipad.landscape";
    case DisplayPreset::Family::iPhone:
      return "iphone.landscape";
    case DisplayPreset::Family::common:
      return "display";
  }
  return "display";
}

const std::vector<DisplayPreset>& presetList(bool retina) {
  return retina ? DisplayPreset::retina() : DisplayPreset::standard();
}

std::vector<DisplayPreset> presetsOf(DisplayPreset::Family family, bool retina) {
  std::vector<DisplayPreset> kept;
  for (const auto& preset : presetList(retina))
    if (preset.family == family) kept.push_back(preset);
  return kept;
}

// The widest and the tallest side may come from different presets. With maxima of 1920 and 1080
// the ratios are about 0.054 and 0.05, so the height decides and the result is 0.05. A side of 0,
// as for an empty list, is divided as 1, which gives 54 for an empty list.
double presetTileScale(const std::vector<DisplayPreset>& presets) {
  std::int64_t widest = 0, tallest = 0;
  for (const auto& preset : presets) {
    widest = std::max(widest, preset.width);
    tallest = std::max(tallest, preset.height);
  }
  return std::min(104.0 / static_cast<double>(widest > 0 ? widest : 1),
                  54.0 / static_cast<double>(tallest > 0 ? tallest : 1));
}

std::string refreshRateChoiceLabel(double rate) {
  return std::to_string(static_cast<std::int64_t>(std::trunc(rate))) + " Hz";
}

bool storedNewDisplayRetina(const SettingsStore& settings) {
  return settings.boolean(kNewDisplayHiDPIKey, false);
}

void storeNewDisplayRetina(SettingsStore& settings, bool retina) {
  // A missing key also reads as false, so the second test is what gets a first choice of Standard
  // written.
  if (storedNewDisplayRetina(settings) != retina || !settings.value(kNewDisplayHiDPIKey))
    settings.set(kNewDisplayHiDPIKey, retina);
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed here.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+" must be followed by a digit; "+-1" is not a number.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The end check refuses trailing text such as "12a"; the error check refuses text without digits
  // and values beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<CustomSize> validCustomSize(std::string_view width, std::string_view height,
                                          const DisplayPreset::SizeLimits& limits) {
  const auto w = parseWholeNumber(width);
  const auto h = parseWholeNumber(height);
  if (!w || !h || !limits.width.contains(*w) || !limits.height.contains(*h)) return std::nullopt;
  return CustomSize{*w, *h};
}

std::string virtualDisplaysSubtitle(std::size_t displays, std::size_t streaming) {
  if (displays == 0) return "No virtual displays yet";
  std::string text = std::to_string(displays) + " virtual display" + (displays == 1 ? "" : "s");
  if (streaming > 0) text += " \u00b7 " + std::to_string(streaming) + " streaming";
  return text;
}

}  // namespace jx
