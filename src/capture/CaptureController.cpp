/*
 * Shares captures by counting users in a map from display and configuration to capture. Acquiring
 * finds or makes the entry and then awaits its start; releasing takes a use away and, at zero,
 * removes the entry before the capture is stopped in a detached task. Changes to the map are made
 * on a copy that is then set back into the observed state. Coroutines here suspend while others
 * change that map, so an entry is looked up again by key and compared with the capture at hand
 * before it is touched.
 */
#include "capture/CaptureController.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "platform/system/ProcessLimits.h"

namespace jx {

namespace {

// The manager keeps the hook and may replace it while a call runs, so the call keeps its own copy of what it
// needs rather than the closure's captures.
Task<void> disconnectHook(std::weak_ptr<CaptureController> registry, Uuid display) {
  // Once the registry is gone there is nothing to stop, and the hook completes at once.
  if (auto self = registry.lock()) co_await self->handleDisplayDisconnect(display);
}

Task<void> stopCapture(std::weak_ptr<CaptureController> registry, std::shared_ptr<DisplayCapture> capture) {
  co_await capture->stop();
  // Let go before the memory return is scheduled, so that a capture with no other holder has freed
  // its buffers by then.
  capture.reset();
  if (auto self = registry.lock()) self->returnFreedMemoryLater();
}

Task<void> setHidesCursor(std::shared_ptr<DisplayCapture> capture, bool hidden) {
  co_await capture->setHidesCursor(hidden);
}

}  // namespace

std::size_t CaptureController::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t seed = std::hash<Uuid>{}(key.display);
  return seed ^
         (std::hash<CaptureConfiguration>{}(key.configuration) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

std::shared_ptr<CaptureController> CaptureController::create(Environment& env, VirtualDisplayManager& manager,
                                                             ScreenDirectory* screens, ScreenCaptureService& service,
                                                             ScreenCaptureAccess& access) {
  auto registry = std::make_shared<CaptureController>(Private{}, env, manager, screens, service, access);
  std::weak_ptr<CaptureController> weak = registry;
  // The hook holds the registry weakly, so the manager doesn't keep it alive.
  manager.setOnDisconnect([weak](Uuid display) { return disconnectHook(weak, display); });
  return registry;
}

CaptureController::CaptureController(Private, Environment& env, VirtualDisplayManager& manager,
                                     ScreenDirectory* screens, ScreenCaptureService& service,
                                     ScreenCaptureAccess& access)
    : env_(env), manager_(manager), screens_(screens), service_(service), access_(access) {}

Task<Expected<std::shared_ptr<DisplayCapture>, CaptureFailure>> CaptureController::acquire(
    Uuid display, CaptureConfiguration configuration) {
  auto self = shared_from_this();
  const Key key{display, configuration};
  std::shared_ptr<DisplayCapture> capture;
  auto entries = entries_.get();
  if (auto found = entries.find(key); found != entries.end()) {
    capture = found->second.capture;
    // A later user joins even while the first one's start is still running; the start below is
    // shared.
    ++found->second.users;
    entries_.set(std::move(entries));
  } else {
    // 0 stands for "not found yet": an active virtual display is tried first, then the screen
    // directory. A hiDPI display counts 2 pixels per point, others 1.
    DisplayId displayID = 0;
    int pixelsPerPoint = 1;
    if (auto active = manager_.activeDisplay(display); active && active->handle) {
      displayID = active->handle->displayID();
      pixelsPerPoint = active->configuration.hiDPI ? 2 : 1;
    }
    if (displayID == 0 && screens_) {
      if (auto screen = screens_->screenWithID(display)) {
        displayID = screen->displayID;
        pixelsPerPoint = screen->hiDPI ? 2 : 1;
      }
    }
    if (displayID == 0) co_return Unexpected(CaptureFailure{CaptureError::displayNotFound});
    capture = DisplayCapture::create(env_, service_, access_, displayID, pixelsPerPoint, configuration);
    // The entry is stored before the first suspension, so a second acquire of the same key
    // meanwhile finds this capture instead of making another.
    entries.emplace(key, Entry{capture, 1});
    entries_.set(std::move(entries));
    // The capture has no stream yet, so this only sets the flag that its start reads.
    if (cursorHidden_.get().contains(display)) co_await capture->setHidesCursor(true);
  }
  auto started = co_await capture->start();
  if (!started) {
    // Every caller that waited for the failed start gives back its own use, and the last one
    // removes the entry. Passing the capture matters because a disconnect during the wait may have
    // removed the entry and a newer acquire may have filled the key again.
    releaseUse(key, capture);
    co_return Unexpected(started.error());
  }
  co_return capture;
}

void CaptureController::release(const Uuid& display, const CaptureConfiguration& configuration) {
  const Key key{display, configuration};
  auto found = entries_.get().find(key);
  if (found == entries_.get().end()) return;
  releaseUse(key, found->second.capture);
}

void CaptureController::release(const Uuid& display, const CaptureConfiguration& configuration,
                                const std::shared_ptr<DisplayCapture>& held) {
  releaseUse(Key{display, configuration}, held);
}

bool CaptureController::holds(const Uuid& display, const CaptureConfiguration& configuration,
                              const std::shared_ptr<DisplayCapture>& held) const {
  const auto& entries = entries_.get();
  auto found = entries.find(Key{display, configuration});
  return found != entries.end() && found->second.capture == held;
}

void CaptureController::releaseUse(const Key& key, const std::shared_ptr<DisplayCapture>& capture) {
  auto entries = entries_.get();
  auto found = entries.find(key);
  // `capture` may refer into the stored map, as it does from the release without a held capture,
  // so it must not be read after the map is set below.
  if (found == entries.end() || found->second.capture != capture) return;
  // With 2 users the count drops to 1 and the stream goes on; with 1 the entry is removed.
  if (found->second.users - 1 > 0) {
    --found->second.users;
    entries_.set(std::move(entries));
    return;
  }
  auto removed = std::move(found->second.capture);
  entries.erase(found);
  entries_.set(std::move(entries));
  // The entry is already gone, so an acquire during the stop makes a new capture rather than
  // joining the one that is ending.
  stopLater(std::move(removed));
}

void CaptureController::stopLater(std::shared_ptr<DisplayCapture> capture) {
  // The task owns the capture until it has stopped, but holds the registry only weakly.
  spawnDetached(env_.mainActor.executor(), stopCapture(weak_from_this(), std::move(capture)), "capture stop");
}

void CaptureController::returnFreedMemoryLater() {
  using namespace std::chrono_literals;
  // Storing the new timer replaces the earlier one, so several stops in quick succession lead to
  // one return, 2 seconds after the last. It runs on the pool, away from the main actor.
  memoryReturn_ = env_.clock.schedule(env_.pool.executor(), 2s, [] { system::returnFreedMemory(); });
}

void CaptureController::setCursorHidden(std::set<Uuid> displays) {
  std::set<Uuid> changed;
  const auto& old = cursorHidden_.get();
  // Gives the displays whose setting differs: from {A, B} to {B, C} it is {A, C}, so B's captures
  // are left alone. It must run before the set below, since `old` refers to the stored value.
  std::set_symmetric_difference(old.begin(), old.end(), displays.begin(), displays.end(),
                                std::inserter(changed, changed.end()));
  cursorHidden_.set(std::move(displays));
  const auto& hidden = cursorHidden_.get();
  for (const auto& [key, entry] : entries_.get()) {
    if (!changed.contains(key.display)) continue;
    // In that example A's captures get false and C's get true. A display without captures needs
    // nothing here, as acquire reads the stored set.
    spawnDetached(env_.mainActor.executor(), setHidesCursor(entry.capture, hidden.contains(key.display)),
                  "capture pointer setting");
  }
}

Task<void> CaptureController::handleDisplayDisconnect(Uuid display) {
  auto self = shared_from_this();
  // A copy to walk through, because the map can change during each stop awaited below.
  const auto keys = entries_.get();
  for (const auto& [key, ignored] : keys) {
    if (key.display != display) continue;
    auto entries = entries_.get();
    auto found = entries.find(key);
    // A release may have removed the entry while an earlier capture was stopping.
    if (found == entries.end()) continue;
    auto capture = std::move(found->second.capture);
    entries.erase(found);
    // Removed before the stop, so holders that release later find no entry and take no use from a
    // newer one.
    entries_.set(std::move(entries));
    co_await capture->stop();
    capture.reset();
    returnFreedMemoryLater();
  }
}

Task<Expected<void, ScreenCaptureFailure>> probeScreenCapture(ScreenCaptureAccess& access,
                                                              ScreenCaptureService& service) {
  // Missing access and an empty list of displays both count as success; a failure comes only from
  // listing the displays or taking the picture.
  if (!access.preflight()) co_return Expected<void, ScreenCaptureFailure>{};
  auto displays = co_await service.shareableDisplays();
  if (!displays) co_return Unexpected(displays.error());
  if (displays->empty()) co_return Expected<void, ScreenCaptureFailure>{};
  auto image = co_await service.captureImage(displays->front().displayID, 16, 16);
  if (!image) co_return Unexpected(image.error());
  co_return Expected<void, ScreenCaptureFailure>{};
}

}  // namespace jx
