#pragma once
// Still thumbnails of displays for the Virtual Displays page: one image per display number, taken without
// the pointer, one display at a time, at the width the page asks for. `ThumbnailRounds` drives the refreshes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/Environment.h"
#include "core/Observed.h"
#include "platform/media/BgraImage.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "platform/x11/DisplayServices.h"
#include "platform/x11/ScreenGrabber.h"

namespace jx {

struct ThumbnailSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};

// `width` wide and max(1, displayHeight × width ÷ displayWidth) high in integer arithmetic (for a display
// width of 0 or 1: max(1, displayHeight × width)). None for a width below 1 or a side beyond what an image
// takes.
std::optional<ThumbnailSize> thumbnailSize(std::int64_t displayWidth, std::int64_t displayHeight, std::int64_t width);

class ScreenSnapshots {
 public:
  using Image = std::shared_ptr<const media::BgraImage>;
  using Images = std::map<DisplayId, Image>;

  // `displays` and the environment's executors must outlive the snapshots and every refresh still running;
  // the grabber is the snapshots' own and is used off the main actor, one grab at a time.
  ScreenSnapshots(Environment& env, DisplayServices& displays, std::unique_ptr<ScreenGrabber> grabber,
                  ScreenCaptureAccess& access);
  ~ScreenSnapshots();
  ScreenSnapshots(const ScreenSnapshots&) = delete;
  ScreenSnapshots& operator=(const ScreenSnapshots&) = delete;

  const Images& images() const;
  // Called for every change: each new thumbnail as it arrives, and the removal of those no longer wanted.
  Subscription observeImages(std::function<void()> changed);

  // Takes a new thumbnail of each wanted display that is on, in the order of the active displays; on the
  // main actor. Nothing happens for an empty list or without capture access. A display whose grab fails,
  // or that is not on, keeps its earlier thumbnail; at the end the thumbnails of displays not wanted go.
  // Overlapping refreshes are not coordinated. Never fails.
  Task<void> refresh(std::vector<DisplayId> wanted, int width);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace jx
