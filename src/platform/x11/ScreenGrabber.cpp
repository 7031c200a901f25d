/*
 * Implements grabInto on top of grab: the picture lands in the grabber's own buffer first and is
 * copied row by row from there.
 */
#include "platform/x11/ScreenGrabber.h"

#include <libyuv/planar_functions.h>

namespace jx {

Expected<void, GrabFailure> ScreenGrabber::grabInto(const DisplayRect& rootRect, const media::BgraView& target) {
  // Checked before grabbing, so a mismatched target is left untouched.
  if (target.data == nullptr || target.width != rootRect.width || target.height != rootRect.height ||
      target.bytesPerRow < target.width * 4)
    return Unexpected(GrabFailure{GrabFailure::Kind::badRectangle, "the target's size is not the rectangle's"});
  auto pixels = grab(rootRect);
  if (!pixels) return Unexpected(pixels.error());
  libyuv::ARGBCopy(pixels->data, pixels->bytesPerRow, target.data, target.bytesPerRow, target.width, target.height);
  return {};
}

}  // namespace jx
