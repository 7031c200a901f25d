/*
 * Polls the cursor on a timer and passes changed shapes to onShape as PNGs. Each poll filters in
 * steps of rising cost: the serial, then the picture itself, and only then the rendering. The
 * remembered serial and picture last for one run, as setRunning clears them on starting.
 */
#include "remote/PointerShapeWatcher.h"

#include <algorithm>

#include "platform/media/BgraImage.h"

namespace jx {

namespace {

// renderPNG indexes pixels by width and height, so a mismatched size would read out of range.
bool isConsistent(const x11::CursorImage& image) {
  return !image.isEmpty() && image.pixels.size() == static_cast<std::size_t>(image.width) * image.height;
}

// XFixes premultiplies; PNG wants straight alpha.
void storeStraight(std::uint32_t argb, std::uint8_t* bgra) {
  // With alpha 128, a premultiplied 64 becomes (64 * 255 + 64) / 128 = 128. Alpha 0 is handled
  // apart to avoid dividing by zero, and the cap covers a channel larger than its alpha.
  const std::uint32_t alpha = argb >> 24;
  auto channel = [&](int shift) -> std::uint8_t {
    const std::uint32_t value = (argb >> shift) & 0xFF;
    if (alpha == 0) return 0;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha));
  };
  bgra[0] = channel(0);
  bgra[1] = channel(8);
  bgra[2] = channel(16);
  bgra[3] = static_cast<std::uint8_t>(alpha);
}

}  // namespace

PointerShapeWatcher::PointerShapeWatcher(Environment& env, x11::CursorSource& source) : env_(env), source_(source) {}

PointerShapeWatcher::~PointerShapeWatcher() = default;

void PointerShapeWatcher::setRunning(bool on) {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  // Starting while already running changes nothing, so the current shape is not reported again.
  if (timer_) {
    if (!on) timer_.reset();
    return;
  }
  if (!on) return;
  lastSerial_.reset();
  last_.reset();
  // The timer goes with the watcher, and a stopped timer starts nothing later, so `this` stays valid.
  timer_ = std::make_unique<RepeatingTimer>(env_.clock, env_.mainActor.executor(), pollInterval, [this] { poll(); });
  timer_->start();
  poll();
}

void PointerShapeWatcher::poll() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  if (lastSerial_) {
    auto serial = source_.shownSerial();
    // When no serial can be read, the full cursor is fetched and compared instead.
    if (serial && *serial == *lastSerial_) return;
  }
  auto cursor = source_.currentCursor();
  if (!cursor) return;
  // Noted before the checks below, so a rejected picture is not fetched again while its serial
  // stays readable and unchanged.
  lastSerial_ = cursor->serial;
  const x11::CursorImage& image = cursor->image;
  if (!isConsistent(image)) return;
  // A pointer of its own may still look the same (two windows that set equal pointers).
  if (last_ && *last_ == image) return;
  last_ = image;
  auto png = renderPNG(image, 2);
  if (!png) return;
  if (onShape)
    onShape(JXProtocol::PointerShape{std::move(*png), static_cast<double>(image.width),
                                     static_cast<double>(image.height), static_cast<double>(image.hotX),
                                     static_cast<double>(image.hotY)});
}

std::optional<std::vector<std::uint8_t>> PointerShapeWatcher::renderPNG(const x11::CursorImage& image, int scale) {
  if (!isConsistent(image) || scale < 1) return std::nullopt;
  // Dividing the limit rather than multiplying the side avoids integer overflow; scale is at least
  // 1 here.
  if (image.width > media::BgraImage::kMaximumSide / scale || image.height > media::BgraImage::kMaximumSide / scale)
    return std::nullopt;
  media::BgraImage straight(image.width, image.height);
  const media::BgraView pixels = straight.view();
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      storeStraight(image.pixels[static_cast<std::size_t>(y) * image.width + x],
                    pixels.data + static_cast<std::ptrdiff_t>(y) * pixels.bytesPerRow + x * 4);
  // Enlarging by a whole factor repeats each pixel.
  media::BgraImage drawn(image.width * scale, image.height * scale);
  if (!media::scaleBgra(straight.view(), drawn.view())) return std::nullopt;
  auto png = media::encodePng(drawn.view());
  if (!png) return std::nullopt;
  return std::move(*png);
}

}  // namespace jx
