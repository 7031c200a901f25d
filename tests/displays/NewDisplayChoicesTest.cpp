// What the new-display sheet and the tray menu offer: whole numbers as a user types them, the custom size
// against the presets' limits, the preset families and their preview scale, the page's count line and the
// sheet's kept density.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/SettingsStore.h"
#include "displays/NewDisplayChoices.h"

namespace jx {
namespace {

// Checks the plain functions behind the new-display choices, from typed text to stored setting.
// Text is first parsed as a whole number, and a custom size is accepted only if both numbers parse
// and lie within limits derived from the standard or Retina preset list. The same two lists, split
// by family, feed the preview scale. The labels are compared word for word, and the density is
// read and written through a settings store, where a missing value and an unreadable one behave
// differently on writing.
TEST(NewDisplayChoices, WholeNumbersMayHaveBlanksAroundThemAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // No value means the text is refused. The cases pin the edges: one past the largest 64-bit
  // number is refused, not clamped; leading zeros stay decimal; a single sign is allowed; a tab
  // may surround the number but a newline may not; and digits outside ASCII do not count.
  for (const auto& [text, value] : std::vector<Case>{
           {"1920", 1920},
           {"  1920\t", 1920},
           {"+1920", 1920},
           {"-5", -5},
           {"0007", 7},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"+", std::nullopt},
           {"-", std::nullopt},
           {"+-5", std::nullopt},
           {"--5", std::nullopt},
           {"1920\n", std::nullopt},
           {"19.5", std::nullopt},
           {"1,920", std::nullopt},
           {"1 920", std::nullopt},
           {"0x780", std::nullopt},
           {"1920px", std::nullopt},
           {"\u0661\u0669", std::nullopt},
       }) {
    EXPECT_EQ(parseWholeNumber(text), value) << "'" << text << "'";
  }
}

TEST(NewDisplayChoices, ACustomSizeIsValidOnlyWithinTheLimitsOfTheChosenList) {
  for (bool retina : {false, true}) {
    SCOPED_TRACE(retina ? "Retina" : "Standard");
    const auto limits = DisplayPreset::SizeLimits::fromPresets(presetList(retina));
    const auto w = [](std::int64_t value) { return std::to_string(value); };
    // Both ends of the limits are inclusive. The refusals below put one side just outside while
    // the other stays within, so the outside value alone decides.
    EXPECT_EQ(validCustomSize(w(limits.width.lowerBound), w(limits.height.lowerBound), limits),
              (CustomSize{limits.width.lowerBound, limits.height.lowerBound}));
    EXPECT_EQ(validCustomSize(w(limits.width.upperBound), w(limits.height.upperBound), limits),
              (CustomSize{limits.width.upperBound, limits.height.upperBound}));
    EXPECT_FALSE(validCustomSize(w(limits.width.lowerBound - 1), w(limits.height.lowerBound), limits));
    EXPECT_FALSE(validCustomSize(w(limits.width.upperBound + 1), w(limits.height.upperBound), limits));
    EXPECT_FALSE(validCustomSize(w(limits.width.upperBound), w(limits.height.upperBound + 1), limits));
    EXPECT_FALSE(validCustomSize("", w(limits.height.upperBound), limits));
  }
  const auto standard = DisplayPreset::SizeLimits::fromPresets(presetList(false));
  EXPECT_EQ(validCustomSize(" 1920 ", "1080", standard), (CustomSize{1920, 1080}));
}

TEST(NewDisplayChoices, FamiliesKeepListOrderAndTheirLargestPresetFitsTheTilePreview) {
  for (bool retina : {false, true}) {
    std::size_t total = 0;
    for (auto family : kPresetFamilies) {
      const auto presets = presetsOf(family, retina);
      total += presets.size();
      if (presets.empty()) continue;
      // One scale serves the whole family, so its presets keep their relative sizes in the
      // preview.
      const double scale = presetTileScale(presets);
      double widest = 0, tallest = 0;
      for (const auto& preset : presets) {
        EXPECT_EQ(preset.family, family);
        widest = std::max(widest, preset.width * scale);
        tallest = std::max(tallest, preset.height * scale);
      }
      // The preview box is 104 by 54; the small tolerance absorbs floating-point rounding.
      EXPECT_LE(widest, 104 + 1e-9);
      EXPECT_LE(tallest, 54 + 1e-9);
      // At least one side has to touch the box, so the scale is the largest that fits. For
      // 1920x1080 alone, 104/1920 is about 0.054 and 54/1080 is 0.05; the smaller wins and gives
      // 96x54.
      EXPECT_TRUE(std::abs(widest - 104) < 1e-9 || std::abs(tallest - 54) < 1e-9);
    }
    // The family sizes add up to the whole list, so a preset whose family is missing from
    // kPresetFamilies would show here.
    EXPECT_EQ(total, presetList(retina).size());
  }
  // Without presets the scale stays finite.
  EXPECT_DOUBLE_EQ(presetTileScale({}), 54.0);
}

TEST(NewDisplayChoices, RefreshRateLabelsAreWholeHertz) {
  EXPECT_EQ(refreshRateChoiceLabel(60), "60 Hz");
  EXPECT_EQ(refreshRateChoiceLabel(120), "120 Hz");
  // The fraction is cut off, not rounded: 59.94 gives 59, not 60.
  EXPECT_EQ(refreshRateChoiceLabel(59.94), "59 Hz");
}

TEST(NewDisplayChoices, TheCountLineNamesDisplaysAndThoseStreaming) {
  // Zero displays have a sentence of their own, one display takes the singular, and the streaming
  // part appears only when its count is above zero.
  EXPECT_EQ(virtualDisplaysSubtitle(0, 0), "No virtual displays yet");
  EXPECT_EQ(virtualDisplaysSubtitle(1, 0), "1 virtual display");
  EXPECT_EQ(virtualDisplaysSubtitle(2, 1), "2 virtual displays \u00b7 1 streaming");
  EXPECT_EQ(virtualDisplaysSubtitle(3, 2), "3 virtual displays \u00b7 2 streaming");
}

TEST(NewDisplayChoices, TheSheetsDensityIsKeptOnceChosenAndAnUnreadableValueReadsAsStandard) {
  SettingsStore settings;
  EXPECT_FALSE(storedNewDisplayRetina(settings));
  // The first choice is written even when it is the default.
  storeNewDisplayRetina(settings, false);
  // Reading alone could not tell a stored false from a missing value, so the raw value is checked.
  EXPECT_EQ(settings.value(kNewDisplayHiDPIKey), json::Json(false));
  storeNewDisplayRetina(settings, true);
  EXPECT_TRUE(storedNewDisplayRetina(settings));
  EXPECT_EQ(settings.value(kNewDisplayHiDPIKey), json::Json(true));
  // A string is not a boolean, so it reads as standard although a Retina choice was stored just
  // before.
  settings.set(kNewDisplayHiDPIKey, "yes");
  EXPECT_FALSE(storedNewDisplayRetina(settings));
  // Choosing what it reads as leaves the stored value alone.
  storeNewDisplayRetina(settings, false);
  // A write is skipped when a value is present and already reads as the choice. The first false
  // above was written because nothing was stored yet.
  EXPECT_EQ(settings.value(kNewDisplayHiDPIKey), json::Json("yes"));
}

}  // namespace
}  // namespace jx
