#pragma once
// The platform services of the sharing components over one X display: RandR displays and the virtual-display
// bridge, XShm capture, the XFixes pointer, the XTest event poster and the CLIPBOARD selection; and the Avahi
// announcer of the viewer server, so the application reaches the system only through the sharing side. A
// display that cannot be opened leaves each service unavailable (no displays, nothing to capture, input
// dropped, no clipboard sync) rather than failing.

#include <memory>
#include <string>

#include "displays/JXVirtualDisplayBridge.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XFixesCursorSource.h"
#include "platform/x11/XScreenCaptureService.h"
#include "platform/x11/XTestEventPoster.h"
#include "platform/x11/X11Clipboard.h"
#include "sharing/ServerController.h"

namespace jx {

class ThumbnailRounds;

class X11SharingPlatform {
 public:
  // `displayName` empty: $DISPLAY.
  X11SharingPlatform(MainActor& mainActor, const std::string& displayName = {});
  X11SharingPlatform(const X11SharingPlatform&) = delete;
  X11SharingPlatform& operator=(const X11SharingPlatform&) = delete;

  SharingPlatform services();
  // Thumbnail rounds of the virtual displays over their own XShm connection; null when it cannot be opened.
  std::shared_ptr<ThumbnailRounds> makeThumbnails(Environment& env);

 private:
  x11::RandrDisplays displays_;
  JXVirtualDisplayBridge bridge_;
  x11::XScreenCaptureService captureService_;
  X11ScreenCaptureAccess captureAccess_;
  std::unique_ptr<x11::XFixesCursorSource> cursorSource_;
  std::shared_ptr<x11::XTestEventPoster> eventPoster_;
  std::shared_ptr<ClipboardBoard> clipboard_;
};

}  // namespace jx
