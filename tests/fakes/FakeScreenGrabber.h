#pragma once
// Screen grabs from a picture described by a function of root coordinates, for tests of what consumes
// grabs. It records every grab and the thread it ran on, and refuses the rectangles it is told to.

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/ScreenGrabber.h"

namespace jx::test {

class FakeScreenGrabber final : public ScreenGrabber {
 public:
  // `colourAt` gives the pixel (0xAARRGGBB) at root coordinates x, y.
  explicit FakeScreenGrabber(std::function<std::uint32_t(std::int64_t x, std::int64_t y)> colourAt);

  Expected<media::ConstBgraView, GrabFailure> grab(const DisplayRect& rootRect) override;

  // Grabs of exactly this rectangle fail as refused.
  void refuse(const DisplayRect& rootRect);
  void refuseNothing();

  struct Grab {
    DisplayRect rect;
    std::thread::id thread;
  };
  std::vector<Grab> grabs() const;

 private:
  std::function<std::uint32_t(std::int64_t, std::int64_t)> colourAt_;
  mutable std::mutex mutex_;
  std::vector<DisplayRect> refused_;
  std::vector<Grab> grabs_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace jx::test
