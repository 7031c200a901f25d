#pragma once
// Grabs of the screen's pixels: a rectangle of the X root window as it is shown now, without the pointer,
// as BGRA with alpha 255. Thumbnails take one grab now and then; the shared capture takes one per frame, so
// a grab allocates nothing once its buffer has grown to the rectangle's size.

#include <cstdint>
#include <string>

#include "core/Expected.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

struct GrabFailure {
  enum class Kind {
    noDisplay,          // no X server answers, or the connection to it was lost
    noSharedMemory,     // the server lacks MIT-SHM 1.2, without which a grab is far too slow
    unsupportedFormat,  // the root window's pixels are not 32-bit BGRx
    badRectangle,       // empty, or larger than X allows
    refused,            // the server refused the grab (the rectangle lies outside the screen)
  };
  Kind kind = Kind::refused;
  std::string message;
};

// One caller at a time: a grabber is used from one strand (or thread) only.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // The pixels of `rootRect` (X root-window pixels, DisplayInfo::rootBounds). The view points into the
  // grabber's own buffer and stays valid until the next grab or the grabber's end.
  virtual Expected<media::ConstBgraView, GrabFailure> grab(const DisplayRect& rootRect) = 0;

  // The same, copied into `target`, whose size must be the rectangle's (any bytesPerRow of at least 4 × width).
  virtual Expected<void, GrabFailure> grabInto(const DisplayRect& rootRect, const media::BgraView& target);
};

}  // namespace jx
