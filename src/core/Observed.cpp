/*
 * Links reads of observed values to callbacks that run when those values change. Between
 * beginTracking and endTracking, each read attaches the thread's active trackings to the subject
 * read; its next change fires them once, then calls the standing observers.
 */
#include "core/Observed.h"

#include <algorithm>

namespace jx::detail {

namespace {
thread_local std::vector<std::shared_ptr<Tracking>> activeTrackings;
}

std::shared_ptr<Tracking> beginTracking(std::function<void()> onChange) {
  auto tracking = std::make_shared<Tracking>();
  tracking->onChange = std::move(onChange);
  activeTrackings.push_back(tracking);
  return tracking;
}

void endTracking() { activeTrackings.pop_back(); }

Subscription ObservationSubject::observe(std::function<void()> changed) {
  auto observer = std::make_shared<std::function<void()>>(std::move(changed));
  std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  observers_.push_back(observer);
  return Subscription(observer);
}

// Every active tracking is attached, so an outer one also follows reads made inside a nested one.
void ObservationSubject::recordAccess() const {
  if (activeTrackings.empty()) return;
  std::erase_if(trackings_, [](const auto& tracking) { return tracking->fired; });
  for (const auto& tracking : activeTrackings) {
    if (std::find(trackings_.begin(), trackings_.end(), tracking) == trackings_.end()) trackings_.push_back(tracking);
  }
}

void ObservationSubject::notifyChanged() {
  // Moved out first, so a callback that starts tracking and reads this value again joins a fresh
  // list, not the one being walked.
  auto trackings = std::move(trackings_);
  trackings_.clear();
  for (const auto& tracking : trackings) {
    if (tracking->fired) continue;
    // Set before the call, so a change made inside onChange cannot fire it again.
    tracking->fired = true;
    if (tracking->onChange) tracking->onChange();
  }
  // Walked as a copy because a callback may call observe(), which edits observers_.
  auto observers = observers_;
  for (const auto& weak : observers) {
    if (auto observer = weak.lock()) (*observer)();
  }
}

}  // namespace jx::detail
