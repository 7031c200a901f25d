#include "capture/PreviewSession.h"

#include <cmath>
#include <cstdio>

#include "core/Log.h"

namespace jx {

void FrameMailbox::onArrival(std::function<void()> arrived) {
  std::lock_guard lock(mutex_);
  arrived_ = std::move(arrived);
}

void FrameMailbox::put(media::PixelBufferRef frame) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (slot_) {
      ++dropped_;
    } else {
      wake = arrived_;
    }
    slot_ = std::move(frame);
    ++delivered_;
  }
  if (wake) wake();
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

Task<void> PreviewSession::start(std::int64_t frameRate) {
  auto self = shared_from_this();
  if (stopped_) co_return;
  if (!access_.preflight()) {
    message_.set(std::string(kPermissionNeeded));
    co_return;
  }
  message_.set(std::string(kStarting));
  configuration_ = CaptureConfiguration{.frameRate = frameRate,
                                        .resolution = CaptureConfiguration::Resolution::logical,
                                        .showsCursor = true,
                                        .pixelFormat = media::PixelFormat::bgra};
  auto acquired = co_await controller_.acquire(display_, configuration_);
  if (!acquired) {
    if (!stopped_) message_.set(acquired.error().localizedDescription());
    co_return;
  }
  if (stopped_) {
    // The window closed while the capture was being acquired: nobody will give it back later.
    controller_.release(display_, configuration_);
    log::logger("capture")->info("preview of {} closed while starting; its capture was given back", display_.string());
    co_return;
  }
  capture_ = std::move(*acquired);
  sink_ = std::make_shared<Sink>(frames_);
  capture_->addSink(sink_);
  message_.set(std::nullopt);
  scheduleStatistics();
}

void PreviewSession::scheduleStatistics() {
  std::weak_ptr<PreviewSession> weak = weak_from_this();
  statisticsTimer_ = env_.clock.schedule(env_.mainActor.executor(), kStatisticsPeriod, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->updateStatistics();
    self->scheduleStatistics();
  });
}

void PreviewSession::updateStatistics() {
  if (!capture_) return;
  if (auto error = capture_->stopError()) {
    message_.set("Preview stopped: " + *error);
    statistics_.set(std::string());
    return;
  }
  const bool first = statistics_.get().empty() || statistics_.get() == previewStatisticsText({}, 0);
  if (statistics_.set(previewStatisticsText(capture_->frameSize(), capture_->measuredFrameRate())) && first &&
      capture_->frameSize().width > 0)
    log::logger("capture")->info("preview of {} shows {}", display_.string(), statistics_.get());
}

void PreviewSession::stop() {
  stopped_ = true;
  statisticsTimer_.reset();
  if (capture_ && sink_) capture_->removeSink(sink_);
  if (capture_) {
    controller_.release(display_, configuration_);
    log::logger("capture")->info("preview of {} closed; its capture was given back", display_.string());
  }
  capture_.reset();
  sink_.reset();
  frames_->take();
}

}  // namespace jx
