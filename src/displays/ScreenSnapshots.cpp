/*
 * Captures displays one after another, scales each picture down and publishes it in a map keyed by
 * display number. A refresh runs as a coroutine that moves between two executors: grabbing and
 * scaling happen on the grabber's strand, while the map is read and written on the main actor. The
 * shared state keeps the grabber and the map alive while a refresh is suspended, even if the
 * owning object has gone.
 */
#include "displays/ScreenSnapshots.h"

#include <algorithm>

#include "core/Log.h"

namespace jx {

std::optional<ThumbnailSize> thumbnailSize(std::int64_t displayWidth, std::int64_t displayHeight, std::int64_t width) {
  constexpr std::int64_t kLargest = media::BgraImage::kMaximumSide;
  // Bounding the height as well as the width keeps the product below from growing past the cube of
  // the largest side.
  if (width < 1 || width > kLargest || displayHeight < 0 || displayHeight > kLargest * kLargest) return std::nullopt;
  // A display of 1920 by 1080 at width 480 gives 1080 × 480 ÷ 1920 = 270. Multiplying first
  // matters, as 480 ÷ 1920 alone would be 0 in integers.
  std::int64_t height = displayWidth > 1 ? displayHeight * width / displayWidth : displayHeight * width;
  height = std::max<std::int64_t>(1, height);
  if (height > kLargest) return std::nullopt;
  return ThumbnailSize{static_cast<int>(width), static_cast<int>(height)};
}

struct ScreenSnapshots::State {
  State(Environment& env, DisplayServices& displays, std::unique_ptr<ScreenGrabber> grabber,
        ScreenCaptureAccess& access)
      : mainActor(env.mainActor),
        grabbing(env.pool.makeStrand()),
        displays(displays),
        grabber(std::move(grabber)),
        access(access) {}

  MainActor& mainActor;
  Executor grabbing;  // the grabber's strand
  DisplayServices& displays;
  std::unique_ptr<ScreenGrabber> grabber;
  ScreenCaptureAccess& access;
  Observed<Images> images;
};

ScreenSnapshots::ScreenSnapshots(Environment& env, DisplayServices& displays, std::unique_ptr<ScreenGrabber> grabber,
                                 ScreenCaptureAccess& access)
    : state_(std::make_shared<State>(env, displays, std::move(grabber), access)) {}

ScreenSnapshots::~ScreenSnapshots() = default;

const ScreenSnapshots::Images& ScreenSnapshots::images() const {
  return state_->images.get();
}

Subscription ScreenSnapshots::observeImages(std::function<void()> changed) {
  return state_->images.observe(std::move(changed));
}

Task<void> ScreenSnapshots::refresh(std::vector<DisplayId> wanted, int width) {
  // The frame keeps the state: a refresh may outlive the page that started it.
  std::shared_ptr<State> state = state_;
  // Leaving here, or when no display is active, also skips the removal at the end, so earlier
  // thumbnails stay.
  if (wanted.empty() || !state->access.preflight()) co_return;
  std::vector<DisplayInfo> content = state->displays.activeDisplays();
  if (content.empty()) co_return;
  auto isWanted = [&](DisplayId id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); };

  for (const DisplayInfo& display : content) {
    if (!isWanted(display.id)) continue;
    auto size = thumbnailSize(display.bounds.width, display.bounds.height, width);
    if (!size) continue;
    co_await resumeOn(state->grabbing);
    Image image;
    auto grabbed = state->grabber->grab(display.rootBounds);
    // Each grab is told, so that a run can be checked for grabs while nobody looks.
    log::logger("displays")->trace("thumbnail grab of display {}", display.id);
    if (grabbed) {
      auto thumbnail = std::make_shared<media::BgraImage>(size->width, size->height);
      if (media::scaleBgra(*grabbed, thumbnail->view())) image = std::move(thumbnail);
    } else {
      log::logger("displays")->debug("no thumbnail of display {}: {}", display.id, grabbed.error().message);
    }
    // Failed grabs come back to the main actor too, so the loop and the final removal continue on
    // the right executor.
    co_await resumeOn(state->mainActor.executor());
    if (!image) continue;
    // The map is copied after the hop, not before, so changes made by another refresh during the
    // grab are kept.
    Images next = state->images.get();
    next[display.id] = std::move(image);
    state->images.set(std::move(next));
  }

  Images kept = state->images.get();
  std::erase_if(kept, [&](const auto& entry) { return !isWanted(entry.first); });
  state->images.set(std::move(kept));
}

}  // namespace jx
