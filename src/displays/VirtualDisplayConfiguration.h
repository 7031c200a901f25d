#pragma once
// One saved virtual display: what the user chose and where it last stood, and everything derived from it
// for the bridge (descriptor, identity numbers, physical size) and for the user (labels).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "core/Json.h"
#include "core/Uuid.h"
#include "displays/JXVirtualDisplayBridge.h"

namespace jx {

// Every virtual display of the system reports this vendor number ("JX").
inline constexpr std::uint32_t kVirtualDisplayVendorID = 0x4A58;

struct VirtualDisplayConfiguration {
  enum class Placement { left, right, above, below };

  // A display origin in the global display space, in whole points.
  struct Position {
    std::int64_t x = 0;
    std::int64_t y = 0;
    // Each coordinate rounded to the nearest integer, halves away from zero.
    static Position fromPoint(double x, double y);
    friend bool operator==(const Position&, const Position&) = default;
  };

  struct Identity {
    std::uint32_t productNumber = 0;
    std::uint32_t serialNumber = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  // Why a configuration cannot become a display: sizes beyond the custom-size limits and refresh rates
  // outside (0, 1000] Hz would not fit the descriptor's fields or the label.
  enum class Problem { sizeOutsideLimits, refreshRateOutOfRange };

  Uuid id;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool hiDPI = false;
  double refreshRate = 60;
  Placement placement = Placement::right;
  std::int64_t slot = 1;
  std::optional<Position> lastPosition;
  friend bool operator==(const VirtualDisplayConfiguration&, const VirtualDisplayConfiguration&) = default;

  // "1920 × 1080", with " HiDPI" for Retina.
  std::string sizeLabel() const;
  // The rate truncated to an integer, then " Hz".
  std::string refreshRateLabel() const;
  // 110 points per inch (220 pixels per inch for Retina).
  JXDisplayDescriptor::Size sizeInMillimeters() const;
  // Product and serial number from the FNV-1a hash of the size, density and slot; never 0.
  Identity displayIdentity() const;
  // Why the configuration cannot be made, or none.
  std::optional<Problem> problem() const;
  // The descriptor the bridge makes this display from; refused for a configuration with a problem.
  Expected<JXDisplayDescriptor, Problem> makeDescriptor() const;

  json::Json toJson() const;
  static json::Result<VirtualDisplayConfiguration> fromJson(const json::Json& object);
};

std::string_view rawValue(VirtualDisplayConfiguration::Placement placement);
std::optional<VirtualDisplayConfiguration::Placement> placementFromRawValue(std::string_view text);
std::string describe(VirtualDisplayConfiguration::Problem problem);

}  // namespace jx

template <>
struct std::hash<jx::VirtualDisplayConfiguration> {
  std::size_t operator()(const jx::VirtualDisplayConfiguration& configuration) const noexcept;
};
