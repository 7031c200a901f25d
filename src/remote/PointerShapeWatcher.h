#pragma once
// Watches the shape of the system's pointer while viewers draw the pointer themselves (their video leaves it
// out): polls the shown pointer 15 times a second, and reports each new picture or hot spot once, as a PNG
// drawn at twice the pointer's size. The serial of the shown pointer is looked at first, so an unchanged
// pointer costs no round trip to the display server. Confined to the main actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/Clock.h"
#include "core/Environment.h"
#include "platform/x11/CursorSource.h"
#include "protocol/ProtocolTypes.h"

namespace jx {

class PointerShapeWatcher {
 public:
  static constexpr Clock::Duration pollInterval = std::chrono::nanoseconds(1'000'000'000 / 15);

  // `source` must outlive the watcher.
  PointerShapeWatcher(Environment& env, x11::CursorSource& source);
  ~PointerShapeWatcher();
  PointerShapeWatcher(const PointerShapeWatcher&) = delete;
  PointerShapeWatcher& operator=(const PointerShapeWatcher&) = delete;

  // Where changed shapes go; called from poll().
  std::function<void(const JXProtocol::PointerShape&)> onShape;

  // Starting polls at once and reports the current shape, even one reported before the last stop.
  void setRunning(bool on);
  bool isRunning() const { return timer_ != nullptr; }
  // One look at the pointer.
  void poll();

  // The picture as a PNG of `scale` times its size, each pixel repeated; none for an empty or inconsistent
  // picture or one too large to draw.
  static std::optional<std::vector<std::uint8_t>> renderPNG(const x11::CursorImage& image, int scale);

 private:
  Environment& env_;
  x11::CursorSource& source_;
  std::unique_ptr<RepeatingTimer> timer_;
  // The serial last looked at, and the picture and hot spot last seen.
  std::optional<std::uint32_t> lastSerial_;
  std::optional<x11::CursorImage> last_;
};

}  // namespace jx
