#pragma once
// The helper processes a benchmark program starts by running itself again:
//   --desktop DISPLAY X Y WIDTH HEIGHT FPS   paints desktop-like content (DesktopPainter)
//   --viewers COUNT PORT DISPLAY-ID KIND     plays viewers of the streaming process (ViewerProcess)

#include <cstdlib>
#include <optional>
#include <string>

#include "DesktopPainter.h"
#include "ViewerProcess.h"
#include "platform/x11/DisplayServices.h"

namespace jx::bench {

// The helper's exit status when the arguments name one; nothing for the benchmark itself.
inline std::optional<int> runHelper(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string mode = argv[1];
  if (mode == "--desktop" && argc == 8)
    return DesktopPainter::run(argv[2], {std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])},
                               std::atoi(argv[7]));
  if (mode == "--viewers" && argc == 6)
    if (auto kind = kindNamed(argv[5]))
      return runViewers(std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4], *kind);
  return std::nullopt;
}

// Starts the desktop painter on `region` of `display`; its pid, or -1.
inline int startDesktopPainter(const std::string& self, const std::string& display, const DisplayRect& region,
                               int framesPerSecond) {
  return spawn({self, "--desktop", display, std::to_string(region.x), std::to_string(region.y),
                std::to_string(region.width), std::to_string(region.height), std::to_string(framesPerSecond)});
}

}  // namespace jx::bench
