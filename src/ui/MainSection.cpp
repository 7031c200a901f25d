/*
 * Maps each section to its title and symbol name, and converts between a section and the text that
 * keeps it in the settings.
 */
#include "ui/MainSection.h"

#include "core/SettingsStore.h"

namespace jx::ui {

std::string_view title(MainSection section) {
  switch (section) {
    case MainSection::streaming:
      return "Display Sharing";
    case MainSection::displays:
      return "Virtual Displays";
    case MainSection::viewers:
      return "Connected Devices";
    case MainSection::general:
      return "Permissions";
    case MainSection::help:
      return "Help";
  }
  return "Display Sharing";
}

std::string_view systemImage(MainSection section) {
  switch (section) {
    case MainSection::streaming:
      return "dot.radiowaves.left.and.right";
    case MainSection::displays:
      return "display.2";
    case MainSection::viewers:
      return "laptopcomputer.and.iphone";
    case MainSection::general:
      return "lock.shield";
    case MainSection::help:
      return "questionmark.circle";
  }
  return "dot.radiowaves.left.and.right";
}

MainSection mainSection(std::string_view stored) {
  // The dereference relies on the fallback declared in RawValues, which stands in for text that
  // names no section.
  return *decodeRawValue<MainSection>(stored);
}

MainSection storedMainSection(const SettingsStore& settings) {
  const auto stored = settings.value(kMainSectionKey);
  return mainSection(stored && stored->is_string() ? stored->get<std::string>() : std::string());
}

// Compares the stored text, not the section it decodes to. On fresh settings the section reads as
// streaming, yet storing streaming still writes and returns true, because nothing was kept before.
bool storeMainSection(SettingsStore& settings, MainSection section) {
  const auto stored = settings.value(kMainSectionKey);
  const bool changed = !stored || !stored->is_string() || stored->get<std::string>() != rawValue(section);
  if (changed) settings.set(kMainSectionKey, std::string(rawValue(section)));
  return changed;
}

}  // namespace jx::ui
