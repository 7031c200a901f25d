/*
 * Repeats thumbnail refreshes while a page is shown, with a pause after each one. Showing the page
 * or changing the wanted list starts a round, whose end schedules a timer, whose firing starts the
 * next round. A generation number ties these steps together: starting or hiding raises it, and
 * older rounds and timers then find a mismatch and stop.
 */
#include "displays/ThumbnailRounds.h"

#include "core/Log.h"

namespace jx {

std::shared_ptr<ThumbnailRounds> ThumbnailRounds::create(Environment& env, std::shared_ptr<ScreenSnapshots> snapshots) {
  return std::make_shared<ThumbnailRounds>(Private{}, env, std::move(snapshots));
}

ThumbnailRounds::ThumbnailRounds(Private, Environment& env, std::shared_ptr<ScreenSnapshots> snapshots)
    : env_(env), snapshots_(std::move(snapshots)) {}

void ThumbnailRounds::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  log::logger("displays")->debug("thumbnails {}", shown ? "run: the page shows" : "stop: the page is hidden");
  if (shown) {
    startRound();
  } else {
    // A running round can't be recalled; the new number keeps its end from scheduling another.
    ++generation_;
    next_.reset();
  }
}

void ThumbnailRounds::setWanted(std::vector<DisplayId> displays) {
  if (displays == wanted_) return;
  wanted_ = std::move(displays);
  if (shown_) startRound();
}

void ThumbnailRounds::startRound() {
  const auto generation = ++generation_;
  next_.reset();
  ++roundsStarted_;
  // The coroutine gets a weak owner and its own copy of the list, so later changes to the list
  // don't affect a round under way.
  spawnDetached(env_.mainActor.executor(), run(weak_from_this(), snapshots_, wanted_, generation), "thumbnails");
}

Task<void> ThumbnailRounds::run(std::weak_ptr<ThumbnailRounds> owner, std::shared_ptr<ScreenSnapshots> snapshots,
                                std::vector<DisplayId> wanted, std::uint64_t generation) {
  // The round keeps the snapshots: it may outlive the rounds' owner.
  co_await snapshots->refresh(std::move(wanted), kWidth);
  if (auto self = owner.lock()) self->roundEnded(generation);
}

void ThumbnailRounds::roundEnded(std::uint64_t generation) {
  // Counted before the checks, so outdated rounds also leave the number under way.
  ++roundsEnded_;
  // Without displays to take there is nothing to come back for: a new list starts a round itself.
  if (generation != generation_ || !shown_ || wanted_.empty()) return;
  next_ = env_.clock.schedule(env_.mainActor.executor(), kPeriod, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (self && self->generation_ == generation && self->shown_) self->startRound();
  });
}

}  // namespace jx
