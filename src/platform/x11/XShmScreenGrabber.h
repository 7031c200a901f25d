#pragma once
// Screen grabs over X11 MIT-SHM: the server writes the rectangle straight into a shared memory segment (a
// memfd passed to the server), which is kept and reused for every grab of the same or a smaller size.

#include <memory>
#include <string>
#include <vector>

#include "platform/media/PixelBuffer.h"
#include "platform/x11/ScreenGrabber.h"

namespace jx::x11 {

class XShmScreenGrabber final : public ScreenGrabber {
 public:
  // Connects to `displayName` (empty: $DISPLAY). Fails when no server answers, when the server lacks
  // MIT-SHM 1.2 (there is no slow fallback), or when the root window's pixels are not 32-bit BGRx.
  static Expected<std::unique_ptr<XShmScreenGrabber>, GrabFailure> open(const std::string& displayName = {});
  ~XShmScreenGrabber() override;
  XShmScreenGrabber(const XShmScreenGrabber&) = delete;
  XShmScreenGrabber& operator=(const XShmScreenGrabber&) = delete;

  Expected<media::ConstBgraView, GrabFailure> grab(const DisplayRect& rootRect) override;
  // The same grab without making it opaque: the fourth byte of each pixel is whatever the server left there,
  // which saves a pass over the picture when the consumer sets or ignores it (the shared capture). The caller
  // may draw into the pixels (the capture draws the pointer there); they stay valid until the next grab.
  Expected<media::BgraView, GrabFailure> grabPixels(const DisplayRect& rootRect);

  // Memory for a pool of frames (media::PixelBufferPool) that the server can write a grab into directly: a
  // BGRA picture of it whose rows are exactly 4 × width bytes apart is filled by grabInto without a copy. It
  // may outlive the grabber (the memory then stays ordinary memory).
  std::shared_ptr<media::PixelStorage> frameStorage();
  bool canGrabDirectlyInto(const media::BgraView& target);
  // Straight into `target` when canGrabDirectlyInto says so, else a grab and a copy.
  Expected<void, GrabFailure> grabInto(const DisplayRect& rootRect, const media::BgraView& target) override;
  // The same, renewing only `changed` (rectangles of the target): the rest of the target keeps its pixels. Where
  // the server cannot composite into the target, the whole rectangle is grabbed.
  Expected<void, GrabFailure> grabChangedInto(const DisplayRect& rootRect, const media::BgraView& target,
                                              const std::vector<DisplayRect>& changed);

  class Impl;

 private:
  explicit XShmScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::x11
