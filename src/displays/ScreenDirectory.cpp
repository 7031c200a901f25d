/*
 * Lists the physical screens by turning the active displays into entries and publishing them as
 * one observed vector. The constructor fills the list and then subscribes, so each configuration
 * change runs the same full rebuild. Entries are matched by an identity derived from the EDID or
 * the output name rather than by display number, and lookups return copies that later rebuilds
 * don't touch.
 */
#include "displays/ScreenDirectory.h"

#include <fmt/format.h>

#include <algorithm>

#include "displays/VirtualDisplayConfiguration.h"
#include "platform/crypto/NameBasedUuid.h"
#include "platform/x11/Edid.h"

namespace jx {

namespace {

// The name space of screen identities; any fixed UUID serves, it only has to stay the same.
const Uuid kScreenNameSpace = *Uuid::parse("CD75EB5A-71E3-4B34-874F-00426DF45B47");

constexpr double kFallbackRefreshRate = 60;

}  // namespace

Uuid screenIdentity(const DisplayInfo& display) {
  if (auto edid = parseEdid(display.edid)) {
    const DisplayIdentity& identity = edid->identity;
    std::string name = fmt::format("edid:{:04X}:{:04X}:{:08X}", identity.vendor, identity.product, identity.serial);
    // Two monitors with equal vendor, product and zero serial would otherwise share an identity;
    // the price is that such a monitor gets a new one on another output.
    if (identity.serial == 0) name += ":" + display.outputName;
    return crypto::nameBasedUuid(kScreenNameSpace, name);
  }
  return crypto::nameBasedUuid(kScreenNameSpace, "output:" + display.outputName);
}

std::optional<ScreenDirectory::Screen> makeScreen(const DisplayInfo& display) {
  if (display.isVirtual || display.identity.vendor == kVirtualDisplayVendorID || display.mirrorOf != 0)
    return std::nullopt;
  ScreenDirectory::Screen screen;
  screen.id = screenIdentity(display);
  screen.displayID = display.id;
  screen.name = display.localizedName;
  screen.width = display.bounds.width;
  screen.height = display.bounds.height;
  // Bounds are in points, so a screen 1920 points wide with a mode 3840 pixels wide counts as
  // HiDPI.
  screen.hiDPI = display.mode.pixelWidth > screen.width;
  screen.refreshRate = display.mode.refreshRate > 0 ? display.mode.refreshRate : kFallbackRefreshRate;
  screen.isMain = display.isMain;
  return screen;
}

ScreenDirectory::ScreenDirectory(DisplayServices& displays) : displays_(displays) {
  refresh();
  // The callback holds a bare this. The subscription is the last member, so it is destroyed before
  // the list the callback writes.
  observer_ = displays_.observeChanges([this] { refresh(); });
}

std::optional<ScreenDirectory::Screen> ScreenDirectory::screenWithID(const Uuid& id) const {
  const auto& list = screens_.get();
  auto found = std::find_if(list.begin(), list.end(), [&](const Screen& screen) { return screen.id == id; });
  if (found == list.end()) return std::nullopt;
  return *found;
}

void ScreenDirectory::refresh() {
  std::vector<Screen> next;
  for (const DisplayInfo& display : displays_.activeDisplays())
    if (auto screen = makeScreen(display)) next.push_back(std::move(*screen));
  // A stable partition moves the main screen forward without reordering the rest.
  std::stable_partition(next.begin(), next.end(), [](const Screen& screen) { return screen.isMain; });
  screens_.set(std::move(next));
}

}  // namespace jx
