/*
 * Shows one display live by borrowing its capture, passing frames through a one-slot mailbox and
 * refreshing a statistics line on a timer. start acquires the capture and then calls follow, which
 * observes the display and the registry and runs again after each change until stop. When the
 * registry takes the capture away, follow drops it and acquires a new one once another output is
 * live. Apart from the mailbox, the state belongs to the main actor, but it can change across each
 * co_await, so acquire checks stopped_ again when it resumes.
 */
#include "capture/PreviewSession.h"

#include <cmath>
#include <cstdio>

#include "core/Log.h"

namespace jx {

void FrameMailbox::onArrival(std::function<void()> arrived) {
  auto replacement = arrived ? std::make_shared<const std::function<void()>>(std::move(arrived)) : nullptr;
  // Declared outside the locked block so that the old callback, and whatever it captured, is
  // destroyed after the mutex is released.
  std::shared_ptr<const std::function<void()>> old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(arrived_, std::move(replacement));
    // A put that copied the old callback before the exchange may be calling it right now.
    callsEnded_.wait(lock, [this] { return calls_ == 0; });
  }
}

// The callback runs only when the slot goes from empty to full. If frames A, B and C arrive before
// a take, A wakes the reader, B and C each count as a drop, and take returns C.
void FrameMailbox::put(media::PixelBufferRef frame) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (slot_) {
      ++dropped_;
    } else if (arrived_) {
      // Copied and counted under the same lock, so onArrival either replaces the callback before
      // this put sees it or waits for this call to end.
      wake = arrived_;
      ++calls_;
    }
    slot_ = std::move(frame);
    ++delivered_;
  }
  if (!wake) return;
  // Counts the call as ended from a destructor, so a callback that throws does not leave onArrival
  // waiting forever.
  struct CallEnd {
    FrameMailbox& mailbox;
    ~CallEnd() {
      std::lock_guard lock(mailbox.mutex_);
      if (--mailbox.calls_ == 0) mailbox.callsEnded_.notify_all();
    }
  } end{*this};
  (*wake)();
}

media::PixelBufferRef FrameMailbox::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, nullptr);
}

std::uint64_t FrameMailbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t FrameMailbox::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

// The size is truncated and the rate rounded, so 59.94 reads as 60. A rate that is not finite
// shows as 0.
std::string previewStatisticsText(const DisplayCapture::FrameSize& size, double measuredFrameRate) {
  const auto width = static_cast<std::int64_t>(size.width);
  const auto height = static_cast<std::int64_t>(size.height);
  if (width == 0 && height == 0) return "Waiting for the display image\u2026";
  const double rate = std::isfinite(measuredFrameRate) ? measuredFrameRate : 0;
  char figures[32];
  std::snprintf(figures, sizeof figures, "%.0f", rate);
  return std::to_string(width) + " \u00d7 " + std::to_string(height) + "  \u00b7  " + figures + " fps";
}

// Hands every frame to the mailbox; nothing else, so the capture's queue never waits for the window.
class PreviewSession::Sink final : public CaptureSink {
 public:
  explicit Sink(std::shared_ptr<FrameMailbox> frames) : frames_(std::move(frames)) {}
  void didOutput(DisplayCapture&, const media::PixelBufferRef& frame) override { frames_->put(frame); }

 private:
  std::shared_ptr<FrameMailbox> frames_;
};

std::shared_ptr<PreviewSession> PreviewSession::create(Environment& env, CaptureController& controller,
                                                       ScreenCaptureAccess& access, Uuid display) {
  return std::make_shared<PreviewSession>(Private{}, env, controller, access, display);
}

PreviewSession::PreviewSession(Private, Environment& env, CaptureController& controller, ScreenCaptureAccess& access,
                               Uuid display)
    : env_(env), controller_(controller), access_(access), display_(display) {}

PreviewSession::~PreviewSession() = default;

std::int64_t PreviewSession::frameRateOf(const VirtualDisplayManager& manager, const Uuid& display) {
  if (auto configuration = manager.configuration(display))
    return static_cast<std::int64_t>(std::trunc(configuration->refreshRate));
  return 60;
}

Task<void> PreviewSession::start(std::int64_t frameRate) {
  // Keeps the session alive across the suspensions below, even if the window drops its reference
  // meanwhile.
  auto self = shared_from_this();
  if (stopped_) co_return;
  if (!access_.preflight()) {
    message_.set(std::string(kPermissionNeeded));
    co_return;
  }
  configuration_ = CaptureConfiguration{.frameRate = frameRate,
                                        .resolution = CaptureConfiguration::Resolution::logical,
                                        .showsCursor = true,
                                        .pixelFormat = media::PixelFormat::bgra};
  std::shared_ptr<JXDisplayHandle> live;
  if (auto active = controller_.manager().activeDisplay(display_)) live = active->handle;
  // follow runs whether or not the capture was acquired, so a display that is not live yet is
  // picked up when it comes online.
  co_await acquire(std::move(live));
  follow();
}

Task<void> PreviewSession::acquire(std::shared_ptr<JXDisplayHandle> live) {
  auto self = shared_from_this();
  // While this is set, follow leaves the capture alone. Both callers run follow after acquire,
  // which catches a change that came during the wait.
  acquiring_ = true;
  // Noted before the outcome is known, so a failed attempt is not repeated for the same output,
  // only for a newer one.
  acquiredFor_ = std::move(live);
  message_.set(std::string(kStarting));
  auto acquired = co_await controller_.acquire(display_, configuration_);
  acquiring_ = false;
  if (!acquired) {
    if (!stopped_) message_.set(acquired.error().localizedDescription());
    co_return;
  }
  if (stopped_) {
    // The window closed while the capture was being acquired: nobody will give it back later.
    controller_.release(display_, configuration_, *acquired);
    log::logger("capture")->info("preview of {} closed while starting; its capture was given back", display_.string());
    co_return;
  }
  capture_ = std::move(*acquired);
  ++acquisitions_;
  sink_ = std::make_shared<Sink>(frames_);
  capture_->addSink(sink_);
  message_.set(std::nullopt);
  scheduleStatistics();
}

// In a restart from output A to B, the registry first takes A's capture and loseCapture runs. The
// message then says that the display is missing or starting, and when B is live and no longer
// starting, acquire runs for B.
void PreviewSession::follow() {
  if (stopped_) return;
  struct Seen {
    bool captureTaken = false;
    std::shared_ptr<JXDisplayHandle> live;
    bool starting = false;
  };
  // Replacing the token expires the one held by the previous observation, so a late notification
  // from it does nothing. stop clears it to the same effect.
  auto token = std::make_shared<int>();
  following_ = token;
  std::weak_ptr<PreviewSession> weak = weak_from_this();
  std::weak_ptr<int> current = token;
  auto& mainActor = env_.mainActor;
  // What is read inside the first function is what gets observed, so a condition that should
  // trigger another pass has to be read there.
  const Seen seen = withObservationTracking(
      [this] {
        Seen now;
        now.captureTaken = capture_ && !controller_.holds(display_, configuration_, capture_);
        if (auto active = controller_.manager().activeDisplay(display_)) now.live = active->handle;
        now.starting = controller_.manager().isStarting(display_);
        return now;
      },
      [weak, current, &mainActor] {
        // Posted rather than called directly, so the new pass runs after the code that made the
        // change has finished.
        asio::post(mainActor.executor(), [weak, current] {
          auto self = weak.lock();
          if (self && current.lock() && self->following_ == current.lock()) self->follow();
        });
      });
  // Clears capture_, which lets this same pass go on to take the capture of a new output that is
  // already live.
  if (seen.captureTaken) loseCapture();
  if (capture_ || acquiring_) return;
  if (seen.live && seen.live != acquiredFor_ && !seen.starting) {
    // A new output of the display is online: its capture, at the display's rate now.
    configuration_.frameRate = frameRateOf(controller_.manager(), display_);
    log::logger("capture")->info("preview of {} follows its display to its new output", display_.string());
    // The coroutine takes the session and the handle as parameters, which are kept in its frame.
    // Lambda captures would go with the temporary lambda while the coroutine was still suspended.
    spawnDetached(
        env_.mainActor.executor(),
        [](std::shared_ptr<PreviewSession> self, std::shared_ptr<JXDisplayHandle> live) -> Task<void> {
          co_await self->acquire(std::move(live));
          self->follow();
        }(shared_from_this(), seen.live),
        "preview restart");
    return;
  }
  if (seen.starting) {
    message_.set(std::string(kStarting));
  } else if (!seen.live || seen.captureTaken) {
    message_.set(localizedDescription(CaptureError::displayNotFound));
  }
}

// acquiredFor_ is left as it is, so the output that is going away is not asked for again.
void PreviewSession::loseCapture() {
  // The registry has stopped the capture already and holds no use of it: nothing to give back.
  if (sink_) capture_->removeSink(sink_);
  capture_.reset();
  sink_.reset();
  statisticsTimer_.reset();
  statistics_.set(std::string());
  log::logger("capture")->info("preview of {} lost its capture: its display went", display_.string());
}

void PreviewSession::scheduleStatistics() {
  std::weak_ptr<PreviewSession> weak = weak_from_this();
  // Each timer fires once and its callback schedules the next. It holds the session weakly, so a
  // pending timer does not keep a closed preview alive.
  statisticsTimer_ = env_.clock.schedule(env_.mainActor.executor(), kStatisticsPeriod, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->updateStatistics();
    self->scheduleStatistics();
  });
}

void PreviewSession::updateStatistics() {
  if (!capture_) return;
  // A capture that stopped with an error is still held, so stop gives it back like a running one.
  if (auto error = capture_->stopError()) {
    message_.set("Preview stopped: " + *error);
    statistics_.set(std::string());
    return;
  }
  // Read before the line is replaced below: it is true while the text is empty or still the
  // waiting line, so the info message marks the first real size and not each update.
  const bool first = statistics_.get().empty() || statistics_.get() == previewStatisticsText({}, 0);
  // Once a second while the window is open: a steady beat in a trace.
  log::logger("capture")->trace("preview of {} read: {}", display_.string(), statistics_.get());
  if (statistics_.set(previewStatisticsText(capture_->frameSize(), capture_->measuredFrameRate())) && first &&
      capture_->frameSize().width > 0)
    log::logger("capture")->info("preview of {} shows {}", display_.string(), statistics_.get());
}

void PreviewSession::stop() {
  // Set first because an acquire still waiting reads it on resuming and then releases its capture
  // itself.
  stopped_ = true;
  following_.reset();
  statisticsTimer_.reset();
  if (capture_ && sink_) capture_->removeSink(sink_);
  if (capture_) {
    // The release names the configuration the capture was acquired with. follow changes
    // configuration_ only while no capture is held, so the two still match here. A second stop
    // finds capture_ empty and releases nothing.
    controller_.release(display_, configuration_, capture_);
    log::logger("capture")->info("preview of {} closed; its capture was given back", display_.string());
  }
  capture_.reset();
  sink_.reset();
  frames_->take();
}

}  // namespace jx
