/*
 * Paints the requested rectangle pixel by pixel from the colour function and hands out a view into
 * one shared buffer. A later grab that paints overwrites or moves what an earlier view shows. One
 * mutex guards all the changing state and is held while colourAt runs, so that function must not
 * call back into the same object.
 */
#include "fakes/FakeScreenGrabber.h"

#include <algorithm>

namespace jx::test {

FakeScreenGrabber::FakeScreenGrabber(std::function<std::uint32_t(std::int64_t, std::int64_t)> colourAt)
    : colourAt_(std::move(colourAt)) {}

Expected<media::ConstBgraView, GrabFailure> FakeScreenGrabber::grab(const DisplayRect& rootRect) {
  std::lock_guard lock(mutex_);
  // Recorded ahead of the checks, so refused and empty grabs count too.
  grabs_.push_back({rootRect, std::this_thread::get_id()});
  if (std::find(refused_.begin(), refused_.end(), rootRect) != refused_.end())
    return Unexpected(GrabFailure{GrabFailure::Kind::refused, "refused by the test"});
  if (rootRect.isEmpty()) return Unexpected(GrabFailure{GrabFailure::Kind::badRectangle, "empty rectangle"});
  const int width = static_cast<int>(rootRect.width);
  const int height = static_cast<int>(rootRect.height);
  pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* p = pixels_.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint32_t colour = colourAt_(rootRect.x + x, rootRect.y + y);
      // Low byte first: 0xFF102030 is stored as 30 20 10 FF, which is B, G, R, A.
      for (int byte = 0; byte < 4; ++byte) *p++ = static_cast<std::uint8_t>(colour >> (8 * byte));
    }
  return media::ConstBgraView(pixels_.data(), width, height, width * 4);
}

void FakeScreenGrabber::refuse(const DisplayRect& rootRect) {
  std::lock_guard lock(mutex_);
  refused_.push_back(rootRect);
}

void FakeScreenGrabber::refuseNothing() {
  std::lock_guard lock(mutex_);
  refused_.clear();
}

std::vector<FakeScreenGrabber::Grab> FakeScreenGrabber::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

}  // namespace jx::test
