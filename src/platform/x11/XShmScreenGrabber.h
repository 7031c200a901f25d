#pragma once
// Screen grabs over X11 MIT-SHM: the server writes the rectangle straight into a shared memory segment (a
// memfd passed to the server), which is kept and reused for every grab of the same or a smaller size.

#include <cstdint>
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
  // Grabs of what changed. The server keeps the changes as regions of this connection, so that a grab renews
  // exactly what changed since the frame its target holds and no rectangles travel: `damage`, an XDamage object of
  // the root (made by any connection, reporting at least when it becomes non-empty), is emptied into a pending
  // change at each collect, and each frame's change is remembered for kRememberedFrames frames. False when the
  // server lacks what this needs (XFixes 2 regions, compositing into the frames); grabs are then whole.
  static constexpr std::uint64_t kRememberedFrames = 16;
  bool recordDamage(std::uint32_t damage);
  // Moves what the damage holds within `rootRect` into the pending change. Sent, not waited for: collectedChange
  // tells, after the next grab has waited for the server anyway.
  void collectDamage(const DisplayRect& rootRect);
  // Whether the last collect found a change within its rectangle; false when nothing was collected since.
  Expected<bool, GrabFailure> collectedChange();
  // The pending change becomes the change of frame `frame` (frames are numbered from 1, one after another).
  void closeFrame(std::uint64_t frame);
  // Renews in `target` (a picture of `rootRect`, in memory canGrabDirectlyInto accepts) what changed after frame
  // `since` up to now (frames `since` + 1 to `newest` and the pending change), and the rectangles `extra` of the
  // target; the rest keeps its pixels. `since` must be at most kRememberedFrames frames before `newest`.
  Expected<void, GrabFailure> grabChangedSince(const DisplayRect& rootRect, const media::BgraView& target,
                                               std::uint64_t since, std::uint64_t newest,
                                               const std::vector<DisplayRect>& extra);

  class Impl;

 private:
  explicit XShmScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::x11
