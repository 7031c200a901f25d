#pragma once
// Display capture over X11. A stream grabs its display's rectangle of the root window through MIT-SHM into a
// small pool of frame buffers, at most at the smaller of the requested rate and the display's refresh rate,
// on the serial queue it was given: a timer on that queue paces it, so no thread of its own is needed.
// XDamage tells which ticks can be skipped because nothing on the display changed; while the pointer is
// drawn, its moves and shape changes count as changes too. The pointer comes from XFixes.
//
// Where each display lies comes from the display services, followed on the main actor: a stream whose
// display is switched off or goes away ends with `displayNotFound`.

#include <memory>
#include <string>

#include "core/MainActor.h"
#include "platform/x11/ScreenCaptureService.h"

namespace jx::x11 {

class XScreenCaptureService final : public ScreenCaptureService {
 public:
  // Made on the main actor; `mainActor` and `displays` must outlive the service and its streams.
  // `displayName` empty: $DISPLAY.
  XScreenCaptureService(MainActor& mainActor, DisplayServices& displays, std::string displayName = {});
  ~XScreenCaptureService() override;
  XScreenCaptureService(const XScreenCaptureService&) = delete;
  XScreenCaptureService& operator=(const XScreenCaptureService&) = delete;

  Task<Expected<std::vector<ShareableDisplay>, ScreenCaptureFailure>> shareableDisplays() override;
  Expected<std::shared_ptr<ScreenStream>, ScreenCaptureFailure> makeStream(
      DisplayId display, const ScreenStreamConfiguration& configuration, Executor queue,
      std::weak_ptr<ScreenStreamOutput> output) override;
  Task<Expected<media::PixelBufferRef, ScreenCaptureFailure>> captureImage(DisplayId display, int width,
                                                                           int height) override;

  struct Shared;
  class Stream;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace jx::x11
