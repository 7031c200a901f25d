#pragma once
// When the Virtual Displays page takes its thumbnails: a round of the wanted displays as soon as the page shows
// (or the wanted displays change while it shows), then one a period after each round ended, and none while the
// page is hidden (its window closed to the tray or minimised, or another page chosen). A round under way when
// the page hides finishes; its pictures are kept for when the page shows again.
//
// Confined to the main actor.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Clock.h"
#include "core/Environment.h"
#include "displays/ScreenSnapshots.h"

namespace jx {

class ThumbnailRounds : public std::enable_shared_from_this<ThumbnailRounds> {
  struct Private {};

 public:
  static constexpr auto kPeriod = std::chrono::seconds(3);
  static constexpr int kWidth = 480;

  // Rounds take thumbnails `kWidth` wide into `snapshots`.
  static std::shared_ptr<ThumbnailRounds> create(Environment& env, std::shared_ptr<ScreenSnapshots> snapshots);
  ThumbnailRounds(Private, Environment& env, std::shared_ptr<ScreenSnapshots> snapshots);
  ThumbnailRounds(const ThumbnailRounds&) = delete;
  ThumbnailRounds& operator=(const ThumbnailRounds&) = delete;

  // The page shows (true) or is hidden. Showing starts a round at once; hiding ends the rounds.
  void setShown(bool shown);
  bool shown() const { return shown_; }
  // The display numbers to take; a different list starts a new round at once while shown.
  void setWanted(std::vector<DisplayId> displays);
  const std::shared_ptr<ScreenSnapshots>& snapshots() const { return snapshots_; }
  // Rounds started so far, and those of them not yet ended.
  std::uint64_t roundsStarted() const { return roundsStarted_; }
  std::uint64_t roundsUnderWay() const { return roundsStarted_ - roundsEnded_; }
  // Whether a next round is scheduled.
  bool roundScheduled() const { return next_ != nullptr; }

 private:
  // Starts a round now, ending the timer and the wait of any earlier one.
  void startRound();
  static Task<void> run(std::weak_ptr<ThumbnailRounds> owner, std::shared_ptr<ScreenSnapshots> snapshots,
                        std::vector<DisplayId> wanted, std::uint64_t generation);
  // Schedules the next round of the same start, a period from now.
  void roundEnded(std::uint64_t generation);

  Environment& env_;
  const std::shared_ptr<ScreenSnapshots> snapshots_;
  std::vector<DisplayId> wanted_;
  bool shown_ = false;
  // Each start of rounds gets a new number; a round or timer of an older one does not go on.
  std::uint64_t generation_ = 0;
  std::uint64_t roundsStarted_ = 0;
  std::uint64_t roundsEnded_ = 0;
  std::unique_ptr<Timer> next_;
};

}  // namespace jx
