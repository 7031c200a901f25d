/*
 * Builds a snapshot of the online displays for the arrangement map, and hashes its entries. The
 * arrangement supplies ids, bounds and mirror state, while the manager's live virtual displays,
 * matched by display id, supply configuration names and ids. The result keeps the order of the
 * online list.
 */
#include "displays/ArrangedScreen.h"

#include <map>

#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"

namespace jx {

std::vector<ArrangedScreen> ArrangedScreen::currentArrangement(const VirtualDisplayManager& manager) {
  std::map<DisplayId, const VirtualDisplayConfiguration*> live;
  // An entry without a handle has no display id to match and is left out.
  for (const auto& active : manager.displays())
    if (active.handle) live.try_emplace(active.handle->displayID(), &active.configuration);

  std::vector<ArrangedScreen> screens;
  const DisplayArrangement& arrangement = manager.arrangement();
  for (DisplayId id : arrangement.onlineDisplays()) {
    // A display that went offline since the list was read stands as an empty frame, as the platform
    // reports it.
    std::optional<DisplayInfo> display = arrangement.display(id);
    ArrangedScreen screen;
    screen.id = id;
    if (display) {
      const DisplayRect& bounds = display->bounds;
      screen.frame = {static_cast<double>(bounds.x), static_cast<double>(bounds.y), static_cast<double>(bounds.width),
                      static_cast<double>(bounds.height)};
      screen.isMain = display->isMain;
      screen.canMove = !display->inMirrorSet;
    }
    // The configuration wins over the display's own name. If its name is empty, the numbered name
    // below is used, not the localized one.
    if (auto configuration = live.find(id); configuration != live.end()) {
      screen.name = configuration->second->name;
      screen.configurationID = configuration->second->id;
    } else if (display) {
      screen.name = display->localizedName;
    }
    // A display gone since the list was read has only its place in the list to go by.
    if (screen.name.empty()) screen.name = "Display " + std::to_string(screens.size() + 1);
    // Added only after naming, because the count so far gives the number: with two screens in the
    // list, an unnamed next one becomes "Display 3".
    screens.push_back(std::move(screen));
  }
  return screens;
}

}  // namespace jx

std::size_t std::hash<jx::ArrangedScreen>::operator()(const jx::ArrangedScreen& screen) const noexcept {
  // Covers the same fields as operator==, so equal screens hash alike. The shifts of the seed make
  // order count, so swapping x and y generally gives another hash.
  std::size_t seed = 0;
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2); };
  mix(std::hash<jx::DisplayId>{}(screen.id));
  for (double side : {screen.frame.x, screen.frame.y, screen.frame.width, screen.frame.height})
    mix(std::hash<double>{}(side));
  mix(std::hash<std::string>{}(screen.name));
  mix(std::hash<bool>{}(screen.isMain));
  mix(screen.configurationID ? std::hash<jx::Uuid>{}(*screen.configurationID) : 0);
  mix(std::hash<bool>{}(screen.canMove));
  return seed;
}
