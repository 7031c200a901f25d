#pragma once
// The display services of the system: the displays that are on, their places in the global display space,
// their modes, configuration transactions, change events, and virtual displays made on spare outputs.
// RandrDisplays implements it over X11 RandR; tests use the in-memory FakeDisplays with the same rules.
//
// Geometry: the global display space is X root-window pixels shifted so that the main (primary) display's
// top-left corner is (0, 0); coordinates left of or above the main display are negative. A display number
// is the RandR output id. Every operation is meant for the main actor; change events and termination
// callbacks arrive there.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "core/Observed.h"

namespace jx {

using DisplayId = std::uint32_t;

struct DisplayPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const DisplayPoint&, const DisplayPoint&) = default;
};

struct DisplayRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  std::int64_t maxX() const { return x + width; }
  std::int64_t maxY() const { return y + height; }
  bool isEmpty() const { return width <= 0 || height <= 0; }
  DisplayPoint origin() const { return {x, y}; }
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// One mode of an output. On X a point is a pixel, so width equals pixelWidth; a hiDPI virtual display of
// w×h points is an output whose mode is 2w×2h.
struct DisplayMode {
  std::uint32_t id = 0;  // RandR mode id
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  // Dot clock / (htotal × vtotal), exactly as the timings give it; 0 when they give none.
  double refreshRate = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// Vendor, product and serial number as the display reports them: from the identity a virtual display was
// made with, else from the monitor's EDID, else zeros.
struct DisplayIdentity {
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t serial = 0;
  friend bool operator==(const DisplayIdentity&, const DisplayIdentity&) = default;
};

// One active display: an output that has a CRTC.
struct DisplayInfo {
  DisplayId id = 0;
  std::string outputName;  // "DUMMY0", "HDMI-1"
  std::string name;        // the name a virtual display was made with; empty for other screens
  // The name a person knows the display by, as the system shows it everywhere (see describeDisplays).
  std::string localizedName;
  DisplayRect bounds;      // in the global display space
  DisplayRect rootBounds;  // the same rectangle in X root-window pixels (capture and input work there)
  bool isMain = false;
  // The display whose picture this one shows (same rectangle), 0 when none. Of a set of displays with one
  // rectangle, the main display (else the first in output order) is the one the others mirror.
  DisplayId mirrorOf = 0;
  bool inMirrorSet = false;
  bool isBuiltin = false;  // a laptop panel (eDP, LVDS, DSI)
  bool isVirtual = false;  // a virtual display made through this layer, by any process
  DisplayMode mode;        // the current mode
  DisplayIdentity identity;
  std::vector<std::uint8_t> edid;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The first display of the list with that number, or none.
const DisplayInfo* findDisplay(const std::vector<DisplayInfo>& displays, DisplayId id);
// The main display of the list, or none.
const DisplayInfo* mainDisplay(const std::vector<DisplayInfo>& displays);

// What one configuration transaction changes for one display. Origins are in the global space as it stands
// before the transaction.
struct DisplayChange {
  std::optional<DisplayPoint> origin;
  std::optional<std::uint32_t> modeId;  // one of the display's modes
  // Mirror that display (take its rectangle's origin); 0 ends mirroring, which on X is a move elsewhere,
  // so it only takes effect together with an origin.
  std::optional<DisplayId> mirrorOf;
};

struct DisplayConfiguration {
  std::map<DisplayId, DisplayChange> changes;
  std::optional<DisplayId> primary;  // the new main display
};

enum class ConfigurationStep { begin, origin, mirror, mode, primary, complete };

// A refused transaction: the step, the display it concerned (0 for the whole screen) and the X error code
// (or RandR status) that refused it. Nothing of the transaction stays in effect.
struct ConfigurationFailure {
  ConfigurationStep step = ConfigurationStep::begin;
  DisplayId display = 0;
  int code = 0;
  std::string message;
};

// X error codes the layer also uses for its own refusals.
inline constexpr int kBadValue = 2;
inline constexpr int kBadMatch = 8;
inline constexpr int kBadAlloc = 11;

struct VirtualOutputDescription {
  std::string name;
  std::uint32_t maxPixelsWide = 0;
  std::uint32_t maxPixelsHigh = 0;
  double widthMillimeters = 0;
  double heightMillimeters = 0;
  DisplayIdentity identity;
};

// One mode a virtual display should offer, in points.
struct VirtualModeRequest {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double refreshRate = 0;
};

struct VirtualOutputFailure {
  std::string message;
};

// A spare output taken for a virtual display. Destroying it releases the output: CRTC off, modes removed,
// identity cleared, screen shrunk.
class VirtualOutput {
 public:
  virtual ~VirtualOutput() = default;
  virtual DisplayId displayId() const = 0;
  // Creates the modes (w×h, or 2w×2h pixels when hiDPI) with reduced-blanking timings whose refresh is the
  // requested one, adds them to the output and switches it on with the first, right of the other displays.
  // On failure the output is off and carries none of these modes.
  virtual Expected<void, VirtualOutputFailure> applyModes(const std::vector<VirtualModeRequest>& modes,
                                                         bool hiDPI) = 0;
};

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // A display server answers, it has RandR 1.2 or later, and a spare output for a virtual display is free.
  virtual bool isAvailable() = 0;
  // The active displays in output order. Empty when the server does not answer.
  virtual std::vector<DisplayInfo> activeDisplays() = 0;
  // Every mode of a display, in the server's order; empty for an unknown display.
  virtual std::vector<DisplayMode> modes(DisplayId display) = 0;
  // Applies every change at once, or none of them.
  virtual Expected<void, ConfigurationFailure> configure(const DisplayConfiguration& configuration) = 0;
  // Calls `changed` on the main actor after the display configuration changed (by anyone); several changes
  // in a row may arrive as one call.
  virtual Subscription observeChanges(std::function<void()> changed) = 0;
  // Takes a spare output and records the identity on it; the output stays off until applyModes.
  // `terminated` runs once on the main actor when the output, once on, is switched off without its owner
  // asking (by another client, or because the connection to the server is lost).
  virtual Expected<std::unique_ptr<VirtualOutput>, VirtualOutputFailure> createVirtualOutput(
      const VirtualOutputDescription& description, std::function<void()> terminated) = 0;
};

}  // namespace jx
