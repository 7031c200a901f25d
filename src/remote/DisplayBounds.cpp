/*
 * Builds a lookup from a display's UUID to its rectangle as doubles. Each call resolves the UUID
 * to a numeric display ID, then searches the active displays for that ID; failing either step
 * gives nothing.
 */
#include "remote/DisplayBounds.h"

namespace jx {

RemoteControl::Bounds displayBounds(const VirtualDisplayManager& manager, const ScreenDirectory* screens,
                                    DisplayServices& displays) {
  return [&manager, screens, &displays](const Uuid& id) -> std::optional<EventRect> {
    DisplayId displayID = 0;
    if (auto active = manager.activeDisplay(id); active && active->handle) displayID = active->handle->displayID();
    // Here 0 means "not found yet", so a virtual display without a handle also falls through to
    // the directory.
    if (displayID == 0 && screens)
      if (auto screen = screens->screenWithID(id)) displayID = screen->displayID;
    if (displayID == 0) return std::nullopt;
    auto active = displays.activeDisplays();
    const DisplayInfo* display = findDisplay(active, displayID);
    if (!display || display->rootBounds.isEmpty()) return std::nullopt;
    const auto& rect = display->rootBounds;
    return EventRect{static_cast<double>(rect.x), static_cast<double>(rect.y), static_cast<double>(rect.width),
                     static_cast<double>(rect.height)};
  };
}

}  // namespace jx
