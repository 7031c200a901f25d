#pragma once
// The directory of physical screens: the built-in screen and every attached monitor that is on, each with an
// identity that survives reconnections. The system's own virtual displays and screens that mirror another
// are left out. The list follows the display configuration and is confined to the main actor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/MainActor.h"
#include "core/Observed.h"
#include "core/Uuid.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

class ScreenDirectory {
 public:
  struct Screen {
    Uuid id;
    DisplayId displayID = 0;
    // The display's localized name, the one it goes by everywhere (the viewer page, the window, the
    // arrangement map, the menu, headless output).
    std::string name;
    std::int64_t width = 0;  // points
    std::int64_t height = 0;
    bool hiDPI = false;
    double refreshRate = 0;
    bool isMain = false;
    friend bool operator==(const Screen&, const Screen&) = default;
  };

  // Builds the list once and then follows every configuration change of `displays`, which must outlive
  // the directory.
  explicit ScreenDirectory(DisplayServices& displays);
  ScreenDirectory(const ScreenDirectory&) = delete;
  ScreenDirectory& operator=(const ScreenDirectory&) = delete;

  // The main display first, then the others in the order of the active displays. Reading it inside
  // withObservationTracking follows it.
  const std::vector<Screen>& screens() const { return screens_.get(); }
  // Called after a refresh that changed the list, never for one that did not.
  Subscription observeScreens(std::function<void()> changed) { return screens_.observe(std::move(changed)); }
  std::optional<Screen> screenWithID(const Uuid& id) const;

  // Rebuilds the list from the display services.
  void refresh();

 private:
  DisplayServices& displays_;
  Observed<std::vector<Screen>> screens_;
  Subscription observer_;
};

// The stable identity of a screen: a name-based UUID of its EDID identity (vendor, product, serial; the
// output name added when the serial is 0, as many monitors of one model report 0), else of its output name.
Uuid screenIdentity(const DisplayInfo& display);

// The screen a display is in the directory, or none for a virtual display of the system or a mirror.
std::optional<ScreenDirectory::Screen> makeScreen(const DisplayInfo& display);

}  // namespace jx
