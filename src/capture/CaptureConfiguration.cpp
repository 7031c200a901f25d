/*
 * Turns capture failures into sentences for the user and hashes a configuration so that it can be
 * part of a map key.
 */
#include "capture/CaptureConfiguration.h"

namespace jx {

std::string localizedDescription(CaptureError error) {
  switch (error) {
    case CaptureError::permissionDenied:
      return "Allow Screen Recording to share and preview displays. Then quit and reopen Vellumar Redozo.";
    case CaptureError::displayNotFound:
      return "The display isn't available. If it's a virtual display, reactivate it on the Virtual Displays page.";
    case CaptureError::stoppedWhileStarting:
      return "The display capture was stopped while it was starting.";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

std::string CaptureFailure::localizedDescription() const {
  if (const auto* own = std::get_if<CaptureError>(&error)) return jx::localizedDescription(*own);
  return std::get<ScreenCaptureFailure>(error).localizedDescription();
}

}  // namespace jx

// Covers the same four fields as the equality operator; a new field belongs in both. Frame rates 0
// and 1 are different keys, though a stream runs at 1 for both.
std::size_t std::hash<jx::CaptureConfiguration>::operator()(
    const jx::CaptureConfiguration& configuration) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(configuration.frameRate);
  // Each step mixes in the seed so far, so the order of the fields counts.
  auto combine = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2); };
  combine(static_cast<std::size_t>(configuration.resolution));
  combine(configuration.showsCursor ? 1 : 0);
  combine(static_cast<std::size_t>(configuration.pixelFormat));
  return seed;
}
