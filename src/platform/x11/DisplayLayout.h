#pragma once
// The rules of the display layer that need no server: how outputs in X's root space become displays in the
// global space, how a configuration becomes a new layout, and the timings of a virtual display's modes.
// RandrDisplays and the tests' FakeDisplays both use them, so both behave alike.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

// The largest screen side X allows (RandR sizes are 16-bit signed).
inline constexpr std::int64_t kMaxScreenSide = 32767;

// What a backend knows of one output.
struct OutputRecord {
  DisplayId id = 0;
  std::string outputName;
  std::string name;
  std::optional<DisplayRect> rootBounds;  // set while the output has a CRTC
  std::uint32_t currentModeId = 0;
  std::vector<DisplayMode> modes;
  DisplayIdentity identity;
  std::vector<std::uint8_t> edid;
  bool isVirtual = false;
};

// The active outputs as displays: global bounds, main display, mirroring, names. `primary` is the primary output
// (0 for none); without an active primary the first active output is the main display.
//
// A display's localized name: a virtual display's made name; a laptop panel is "Built-in Display"; else the
// monitor's EDID name, else its connector ("HDMI-1"), else "Display <n>", n its place among the displays with
// the main display first, then the others in output order (virtual displays last). Screens that would go by
// one name are told apart as "<name> (1)", "<name> (2)" in that order.
std::vector<DisplayInfo> describeDisplays(const std::vector<OutputRecord>& outputs, DisplayId primary);

// Where every active output goes, in root space, after a transaction.
struct OutputPlacement {
  DisplayId id = 0;
  DisplayRect rootBounds;
  std::uint32_t modeId = 0;
};

struct LayoutPlan {
  std::vector<OutputPlacement> placements;  // every active output, in output order
  std::int64_t screenWidth = 0;
  std::int64_t screenHeight = 0;
  DisplayId primary = 0;
};

// Applies `configuration` to the current outputs and shifts the result so that no coordinate is negative
// in root space; the screen is the smallest that holds every output. An empty configuration only
// normalises. Fails on an unknown or inactive display, a mode the display does not have, or a screen
// larger than X allows.
Expected<LayoutPlan, ConfigurationFailure> planConfiguration(const std::vector<OutputRecord>& outputs,
                                                             DisplayId primary,
                                                             const DisplayConfiguration& configuration);

// The step a change belongs to: its mode, else its move, else its mirroring.
ConfigurationStep stepOf(const DisplayChange& change);
std::map<DisplayId, ConfigurationStep> stepsOf(const DisplayConfiguration& configuration);

// A virtual output whose backend does the work: Backend::switchOn(id, modes, hiDPI) and release(id).
template <class Backend>
class BackedVirtualOutput final : public VirtualOutput {
 public:
  BackedVirtualOutput(std::shared_ptr<Backend> backend, DisplayId id) : backend_(std::move(backend)), id_(id) {}
  ~BackedVirtualOutput() override { backend_->release(id_); }
  DisplayId displayId() const override { return id_; }
  Expected<void, VirtualOutputFailure> applyModes(const std::vector<VirtualModeRequest>& modes, bool hiDPI) override {
    return backend_->switchOn(id_, modes, hiDPI);
  }

 private:
  std::shared_ptr<Backend> backend_;
  DisplayId id_;
};

// Root-space origin for a display switched on beside the others: right of them all, level with the top
// of the main display.
DisplayPoint placeRightOfAll(const std::vector<OutputRecord>& outputs, DisplayId primary);

struct ModeTimings {
  std::uint32_t dotClock = 0;  // Hz
  std::uint16_t width = 0;
  std::uint16_t hsyncStart = 0;
  std::uint16_t hsyncEnd = 0;
  std::uint16_t htotal = 0;
  std::uint16_t height = 0;
  std::uint16_t vsyncStart = 0;
  std::uint16_t vsyncEnd = 0;
  std::uint16_t vtotal = 0;
};

// CVT reduced-blanking timings for a pixel size and refresh rate. Unlike CVT's 0.25 MHz clock steps the
// dot clock is chosen so that dotClock / (htotal × vtotal) is the requested rate: for a rate that is a
// fraction with a denominator up to 1000 (60, 59.94, 143.856) it comes back as the same double. Fails for
// a side of 0 or beyond kMaxScreenSide, and for a rate that is not finite or outside (0, 1000].
Expected<ModeTimings, std::string> reducedBlankingTimings(std::uint64_t width, std::uint64_t height,
                                                          double refreshRate);

// dotClock / (htotal × vtotal); 0 when the totals are 0.
double refreshRateOf(std::uint32_t dotClock, std::uint32_t htotal, std::uint32_t vtotal);

// The name of a virtual display's mode; the prefix "jx-<output>-" marks the modes this layer made.
std::string virtualModeName(std::string_view outputName, std::uint64_t width, std::uint64_t height,
                            double refreshRate);
std::string virtualModePrefix(std::string_view outputName);

// The outputs that virtual displays may take: DUMMY1 to DUMMY15.
bool isSpareOutputName(std::string_view outputName);

// Each display's localizedName: a virtual display's own name, "Built-in Display", the monitor's EDID name,
// its connector, else "Display N" by place; screens of one name are numbered "Name (1)", "Name (2)".
void nameDisplays(std::vector<DisplayInfo>& displays);

// Vendor (the three-letter maker code as a number), product and serial of an EDID base block; zeros when
// the block is too short or its header is wrong.
DisplayIdentity identityFromEdid(const std::vector<std::uint8_t>& edid);

}  // namespace jx
