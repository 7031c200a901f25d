// A process that owns one virtual display until it is killed, for the crash-sweep test:
//   jx_display_owner DISPLAY   prints "ready <pid> <output>" once the display is on, then waits.

#include <unistd.h>

#include <cstdio>

#include "platform/x11/DisplayLayout.h"
#include "platform/x11/RandrDisplays.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jx_display_owner DISPLAY\n");
    return 2;
  }
  jx::HeadlessMainActor actor;
  jx::x11::RandrDisplays displays(actor, argv[1]);
  jx::VirtualOutputDescription description;
  description.name = "Orphan";
  auto output = displays.createVirtualOutput(description, {});
  if (!output || !(*output)->applyModes({{1280, 720, 60}}, false)) return 1;
  auto active = displays.activeDisplays();
  const jx::DisplayInfo* display = jx::findDisplay(active, (*output)->displayId());
  if (!display) return 1;
  std::printf("ready %d %s\n", static_cast<int>(::getpid()), display->outputName.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
