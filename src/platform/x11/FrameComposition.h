#pragma once
// How a captured frame is made from a grab of the screen: the pointer drawn in, then the picture copied,
// scaled or converted into the frame's buffer. Kept apart from X so that it can be checked pixel by pixel.

#include <cstdint>
#include <vector>

#include "platform/media/BgraImage.h"
#include "platform/media/PixelBuffer.h"
#include "platform/x11/CursorImage.h"
#include "platform/x11/DisplayServices.h"

namespace jx::x11 {

// The rectangle the pointer covers when its hot spot is at (x, y).
DisplayRect cursorBounds(const CursorImage& cursor, std::int64_t x, std::int64_t y);

// Draws the pointer with its hot spot at (x, y) of `target`, blended over what is there; what falls outside
// the target is left out. Leaves the target's alpha bytes as they were.
void drawCursor(const media::BgraView& target, const CursorImage& cursor, std::int64_t x, std::int64_t y);

// Fills `frame` (BGRA or NV12) from `picture`, whose fourth bytes may hold anything. A picture of the frame's
// size is copied (BGRA, made opaque) or converted (NV12); one of another size is scaled first, each frame
// pixel the mean of the picture pixels it covers when reducing. `scratch` keeps a scaled picture between
// frames so that nothing is allocated per frame. False when either side is empty.
bool composeFrame(const media::ConstBgraView& picture, media::PixelBuffer& frame, std::vector<std::uint8_t>& scratch);

}  // namespace jx::x11
