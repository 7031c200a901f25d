// Arbitrary bytes as a monitor's EDID: the base block parser, the screen identity and the name built from it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "displays/ScreenDirectory.h"
#include "platform/x11/DisplayLayout.h"
#include "platform/x11/Edid.h"

// Takes the input down two separate paths: straight through the parser, and through a display
// record that is named and turned into a screen. The second path runs even when parsing fails, so
// unusable bytes must still give a named screen.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  auto info = parseEdid(std::span<const std::uint8_t>(data, size));
  if (info) {
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound.
    for (char c : info->name)
      if (c < 0x20 || c > 0x7E || info->name.size() > 13) throw std::logic_error("name not printable ASCII");
    (void)edidVendorLetters(info->identity.vendor);
  }
  DisplayInfo display;
  display.id = 7;
  display.outputName = "HDMI-1";
  display.bounds = {0, 0, 1920, 1080};
  display.edid.assign(data, data + size);
  std::vector<DisplayInfo> displays{display};
  nameDisplays(displays);
  auto screen = makeScreen(displays.front());
  if (!screen || screen->name.empty() || screen->id != screenIdentity(displays.front())) throw std::logic_error("no screen");
  return 0;
}
