#pragma once
// The five pages of the main window, in sidebar order, with their titles and symbols. The chosen one is kept
// under "mainSection" in the settings; a stored value that names none opens Display Sharing.

#include <array>
#include <optional>
#include <string_view>

#include "protocol/RawValue.h"

namespace jx {
class SettingsStore;
}

namespace jx::ui {

enum class MainSection { streaming, displays, viewers, general, help };

inline constexpr std::array<MainSection, 5> allMainSections{
    MainSection::streaming, MainSection::displays, MainSection::viewers, MainSection::general, MainSection::help};
inline constexpr std::string_view kMainSectionKey = "mainSection";

std::string_view title(MainSection section);
std::string_view systemImage(MainSection section);
// The section a stored text names; Display Sharing for any other text.
MainSection mainSection(std::string_view stored);
// The section kept in the settings.
MainSection storedMainSection(const SettingsStore& settings);
// Keeps `section`; whether it differs from what was kept.
bool storeMainSection(SettingsStore& settings, MainSection section);

}  // namespace jx::ui

namespace jx {
template <>
struct RawValues<ui::MainSection> {
  static constexpr std::array<std::string_view, 5> texts{"streaming", "displays", "viewers", "general", "help"};
  static constexpr std::optional<ui::MainSection> fallback = ui::MainSection::streaming;
};
}  // namespace jx
