#pragma once
// What a consumer asks of a display capture, and the failures of a capture.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "platform/media/PixelBuffer.h"
#include "platform/x11/ScreenCaptureService.h"

namespace jx {

struct CaptureConfiguration {
  enum class Resolution : std::int32_t {
    logical = 0,  // the display's size in points (half the pixels of a hiDPI display)
    native = 1,   // its size in pixels
  };
  // Wanted frames per second; below 1 counts as 1.
  std::int64_t frameRate = 60;
  Resolution resolution = Resolution::logical;
  // Whether the pointer is drawn into the frames (unless the registry hides it for the display).
  bool showsCursor = true;
  // 'BGRA' or '420v'.
  media::PixelFormat pixelFormat = media::PixelFormat::bgra;
  friend bool operator==(const CaptureConfiguration&, const CaptureConfiguration&) = default;
};

enum class CaptureError {
  permissionDenied,
  displayNotFound,
  // The last user released the capture, or its display went, while it was starting.
  stoppedWhileStarting,
};
std::string localizedDescription(CaptureError error);

// A capture's own failure or the capture service's, with the sentence for the user.
struct CaptureFailure {
  std::variant<CaptureError, ScreenCaptureFailure> error;
  std::string localizedDescription() const;
  friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

}  // namespace jx

template <>
struct std::hash<jx::CaptureConfiguration> {
  std::size_t operator()(const jx::CaptureConfiguration& configuration) const noexcept;
};
